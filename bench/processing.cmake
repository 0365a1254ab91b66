# Speed of the WebRTC-based processing (echo canceller, voice activity detection) per 10 ms frame.
add_executable(audio_processing_bench ${CMAKE_CURRENT_LIST_DIR}/processing_bench.cc)
target_link_libraries(audio_processing_bench PRIVATE kiv_audio benchmark::benchmark)
