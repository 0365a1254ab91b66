# Fuzz targets: libFuzzer programs built with clang (its sanitizers and fuzzing runtime), whatever
# compiler builds the rest of the tree. A target compiles only the sources it names, so those must
# stand on their own.
#
# kiv_add_fuzz_target(<name> SOURCES ... CORPUS <seed dir> [RUNS n] [SECONDS s])
#   <name>         the libFuzzer program, when clang++ can build one, with a bounded run as a test
#                  (release tree only: it carries its own AddressSanitizer);
#   <name>_replay  the same entry point over the seed corpus, built with the tree's compiler and
#                  sanitizers, always, so every test pass replays the seeds.
find_program(KIV_FUZZ_CLANGXX NAMES clang++ clang++-14)

function(kiv_add_fuzz_target name)
  cmake_parse_arguments(ARG "" "CORPUS;RUNS;SECONDS" "SOURCES" ${ARGN})
  if(NOT ARG_RUNS)
    set(ARG_RUNS 200000)
  endif()
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 20)
  endif()
  set(sources "")
  foreach(source ${ARG_SOURCES})
    get_filename_component(path ${source} ABSOLUTE)
    list(APPEND sources ${path})
  endforeach()

  add_executable(${name}_replay ${sources} ${PROJECT_SOURCE_DIR}/tests/native/support/fuzz_replay_main.cc)
  target_include_directories(${name}_replay PRIVATE ${PROJECT_SOURCE_DIR}/base/src)
  add_test(NAME ${name}_replay COMMAND ${name}_replay ${ARG_CORPUS})
  set_tests_properties(${name}_replay PROPERTIES LABELS "native;fuzz" TIMEOUT 120
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")

  if(KIV_FUZZ_CLANGXX AND KIV_SANITIZER STREQUAL "")
    set(program ${CMAKE_CURRENT_BINARY_DIR}/fuzz/${name})
    add_custom_command(OUTPUT ${program}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/fuzz
      COMMAND ${KIV_FUZZ_CLANGXX} -std=c++20 -g -O1 -DNDEBUG -fno-omit-frame-pointer
        -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
        -I${PROJECT_SOURCE_DIR}/base/src -MD -MF ${program}.d ${sources} -o ${program}
      DEPENDS ${sources}
      DEPFILE ${program}.d
      COMMENT "Building fuzz target ${name} with clang"
      VERBATIM)
    add_custom_target(${name} ALL DEPENDS ${program})
    # New inputs go to a scratch directory; the seed corpus in the tree is only read.
    set(scratch ${CMAKE_BINARY_DIR}/test-tmp/fuzz-${name})
    add_test(NAME ${name}
      COMMAND sh -c "rm -rf \"$0\" && mkdir -p \"$0\" && exec \"$1\" -runs=$2 -max_total_time=$3 -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 \"$0\" \"$4\""
        ${scratch} ${program} ${ARG_RUNS} ${ARG_SECONDS} ${ARG_CORPUS})
    set_tests_properties(${name} PROPERTIES LABELS "native;fuzz" TIMEOUT 120)
  endif()
endfunction()
