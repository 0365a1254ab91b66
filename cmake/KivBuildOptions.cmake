# Build switches, warnings and sanitizers shared by every target.

option(KIV_BUILD_TESTS "Build the tests" ON)
option(KIV_BUILD_BENCHMARKS "Build the benchmark programs" ON)
set(KIV_SANITIZER "" CACHE STRING "Sanitizers to build with: empty, address,undefined or thread")

# The shared library and the JVM tests need an unsanitized build: the JVM cannot host the
# sanitizer runtimes without preloading them.
if(KIV_SANITIZER STREQUAL "")
  set(KIV_BUILD_SHARED_DEFAULT ON)
else()
  set(KIV_BUILD_SHARED_DEFAULT OFF)
endif()
option(KIV_BUILD_SHARED "Build libKivAudio.so" ${KIV_BUILD_SHARED_DEFAULT})
option(KIV_BUILD_JAVA "Build the Java classes and JVM tests" ${KIV_BUILD_SHARED})

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

# WebRTC is a release build (NDEBUG, RTC_DCHECK_IS_ON 0). Every file that includes a WebRTC header
# must see the same value or class layouts differ, so NDEBUG is set in every build type; our own
# assert()s are not relied on.
add_compile_definitions(NDEBUG)

add_compile_options(
  -Wall -Wextra -Wno-unused-parameter
  -Wformat=2 -Wformat-nonliteral
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>)

if(NOT KIV_SANITIZER STREQUAL "")
  message(STATUS "KivAudio: building with -fsanitize=${KIV_SANITIZER}")
  add_compile_options(-fsanitize=${KIV_SANITIZER} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${KIV_SANITIZER})
endif()

# Shared objects are linked with every symbol resolved, except where clang's sanitizers leave their
# runtime to the executable (the fuzz tree): there a sanitized shared object has undefined runtime
# symbols by design.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT KIV_SANITIZER STREQUAL "")
  set(KIV_SHARED_NO_UNDEFINED "")
else()
  set(KIV_SHARED_NO_UNDEFINED -Wl,--no-undefined)
endif()

# Test helper: kiv_add_gtest(<name> SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s])
# Labels: "native" for every native test; "threaded" marks tests worth running under TSan;
# "peer" for tests that need a loopback peer process.
function(kiv_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # Shared test helpers: #include "support/<name>.h".
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/native)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "native;${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "KIV_TEST_TMPDIR=${CMAKE_BINARY_DIR}/test-tmp;TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1;ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()

# kiv_add_subsystem_library(<name> SOURCES ...): a static library of the system's own code that
# also becomes part of libKivAudio.so.
function(kiv_add_subsystem_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/base/src)
  set_property(GLOBAL APPEND PROPERTY KIV_LIBRARY_PARTS ${name})
endfunction()

# kiv_link_whole_system(<target>): links every subsystem library whole into a shared library (the
# JNI natives and exported functions are referenced by nothing inside it), keeping their usage
# requirements.
function(kiv_link_whole_system target)
  get_property(parts GLOBAL PROPERTY KIV_LIBRARY_PARTS)
  set(archives "")
  foreach(part ${parts})
    list(APPEND archives $<TARGET_FILE:${part}>)
  endforeach()
  target_link_options(${target} PRIVATE LINKER:--whole-archive ${archives} LINKER:--no-whole-archive)
  target_link_libraries(${target} PRIVATE ${parts} kiv_platform_linux)
  add_dependencies(${target} ${parts})
endfunction()
