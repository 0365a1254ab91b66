# Every dependency is a Debian package installed by scripts/setup.sh.

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
# WebRTC: the release archive scripts/build_webrtc.sh builds from the Debian source package (debug
# checks off, position-independent). Never Debian's prebuilt archive, whose debug checks a peer's
# packet can reach. KIV_WEBRTC_DIR (cache or environment) points at another install of the same.
if(DEFINED ENV{KIV_WEBRTC_DIR} AND NOT KIV_WEBRTC_DIR)
  set(KIV_WEBRTC_DIR $ENV{KIV_WEBRTC_DIR})
endif()
set(KIV_WEBRTC_DIR "${PROJECT_SOURCE_DIR}/build/webrtc/install" CACHE PATH "Release WebRTC install prefix")
find_package(tg_owt REQUIRED PATHS ${KIV_WEBRTC_DIR} NO_DEFAULT_PATH)
if(NOT tg_owt_FOUND)
  message(FATAL_ERROR "no release WebRTC in ${KIV_WEBRTC_DIR}: run scripts/setup.sh (it builds it once)")
endif()
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)
# The JDK that `javac` on PATH belongs to (OpenJDK 17 from Debian).
if(NOT DEFINED ENV{JAVA_HOME})
  find_program(KIV_JAVAC javac REQUIRED)
  file(REAL_PATH ${KIV_JAVAC} kiv_javac_real)
  get_filename_component(kiv_jdk_bin ${kiv_javac_real} DIRECTORY)
  get_filename_component(JAVA_HOME ${kiv_jdk_bin} DIRECTORY)
  set(ENV{JAVA_HOME} ${JAVA_HOME})
endif()
find_package(JNI REQUIRED COMPONENTS JVM)

pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
pkg_check_modules(SOUNDTOUCH REQUIRED IMPORTED_TARGET soundtouch)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
# librtmp: only the test peer's publisher. The client side is libavformat's RTMP protocol.
pkg_check_modules(LIBRTMP REQUIRED IMPORTED_TARGET librtmp)
pkg_check_modules(AVFORMAT REQUIRED IMPORTED_TARGET libavformat libavutil)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)

# Header-only dependencies.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(kiv_asio INTERFACE)
target_include_directories(kiv_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(kiv_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)

# moodycamel's queues: include as <concurrentqueue.h> / <blockingconcurrentqueue.h>.
find_path(CONCURRENTQUEUE_INCLUDE_DIR concurrentqueue.h PATH_SUFFIXES concurrentqueue REQUIRED)
add_library(kiv_concurrentqueue INTERFACE)
target_include_directories(kiv_concurrentqueue SYSTEM INTERFACE ${CONCURRENTQUEUE_INCLUDE_DIR})

# Debian's cpp-httplib is a compiled library; its header must see the options it was built with,
# which its pkg-config file carries.
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
add_library(kiv_httplib INTERFACE)
target_link_libraries(kiv_httplib INTERFACE PkgConfig::CPPHTTPLIB OpenSSL::SSL OpenSSL::Crypto)

if(KIV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KIV_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
