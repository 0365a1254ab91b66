# The room video call measured (codec x scripted loss x video FEC: luma PSNR, frames lost, freezes,
# delay): two JVMs on the loopback media service. Run build/<tree>/bench/video_call_bench inside a
# network namespace of its own.
if(TARGET kivaudio_sdk AND TARGET android_stubs AND TARGET KivAudio AND TARGET kiv_channel_loopback)
  find_package(Java 17 REQUIRED COMPONENTS Runtime Development)
  include(UseJava)
  set(CMAKE_JAVA_COMPILE_FLAGS ${KIV_JAVA_COMPILE_FLAGS})
  add_jar(kiv_video_call_bench_classes
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_call/com/kivaudio/sdk/bench/VideoCallBench.java
      ${PROJECT_SOURCE_DIR}/tests/java/com/kivaudio/sdk/test/IndexedPictures.java
    INCLUDE_JARS kivaudio_sdk android_stubs
    OUTPUT_NAME kiv-video-call-bench
    OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR})
  get_target_property(kiv_bench_jar kiv_video_call_bench_classes JAR_FILE)
  get_target_property(kiv_bench_sdk_jar kivaudio_sdk JAR_FILE)
  get_target_property(kiv_bench_stubs_jar android_stubs JAR_FILE)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/video_call_bench CONTENT
"#!/bin/sh
# video_call_bench [frames per call [codecs, e.g. VP9,H264]]
exec ${Java_JAVA_EXECUTABLE} -Djava.library.path=$<TARGET_FILE_DIR:KivAudio> \\
  -cp ${kiv_bench_jar}:${kiv_bench_sdk_jar}:${kiv_bench_stubs_jar} \\
  com.kivaudio.sdk.bench.VideoCallBench $<TARGET_FILE:kiv_channel_loopback> \"$@\"
" FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
