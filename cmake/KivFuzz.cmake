# Fuzz targets: one entry point (`LLVMFuzzerTestOneInput`) fed through the real code, and a bounded
# run of it registered as a test (labels "native;fuzz").
#   - In a tree built with clang (scripts/test.sh's fuzz pass: clang, ASan/UBSan) the target is a
#     libFuzzer program run from the seed corpus for a bounded number of runs and seconds; new
#     inputs go to the build tree, never into the corpus kept in the source tree.
#   - In every other tree a replay driver runs each seed once and then a fixed number of
#     deterministic mutations of them, so the release and sanitizer passes run it too.
#
# kiv_add_fuzz_target(<name> SOURCES ... [LIBS ...] CORPUS <seed dir>
#                     [RUNS n] [SECONDS s] [REPLAY_RUNS n] [ARGS libFuzzer options ...])
function(kiv_add_fuzz_target name)
  cmake_parse_arguments(ARG "" "CORPUS;RUNS;SECONDS;REPLAY_RUNS" "SOURCES;LIBS;ARGS" ${ARGN})
  if(NOT ARG_RUNS)
    set(ARG_RUNS 100000)
  endif()
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 60)
  endif()
  if(NOT ARG_REPLAY_RUNS)
    set(ARG_REPLAY_RUNS 20000)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/base/src ${PROJECT_SOURCE_DIR}/tests/native)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_work)
    file(MAKE_DIRECTORY ${work})
    add_test(NAME ${name}
      COMMAND ${name} -runs=${ARG_RUNS} -max_total_time=${ARG_SECONDS} -timeout=10 -rss_limit_mb=2048
              -print_final_stats=1 -artifact_prefix=${work}/ ${ARG_ARGS} ${work} ${ARG_CORPUS})
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/native/support/fuzz_replay_main.cc)
    add_test(NAME ${name} COMMAND ${name} ${ARG_CORPUS} ${ARG_REPLAY_RUNS})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "native;fuzz" TIMEOUT 300
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
  # The fuzz pass builds only these.
  if(NOT TARGET kiv_fuzz_targets)
    add_custom_target(kiv_fuzz_targets)
  endif()
  add_dependencies(kiv_fuzz_targets ${name})
endfunction()
