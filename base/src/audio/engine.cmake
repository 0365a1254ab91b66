# The audio engine object with its factory, start/stop and the device graph builder, plus the
# application-fed sound-card shims and channel player it reads (declared beside the channel engine).
target_sources(kiv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/audio_engine.cc
  ${CMAKE_CURRENT_LIST_DIR}/audio_engine_impl.cc
  ${CMAKE_CURRENT_LIST_DIR}/audio_engine_platform.cc
  ${CMAKE_CURRENT_LIST_DIR}/audio_engine_start.cc
  ${CMAKE_CURRENT_LIST_DIR}/audio_graph.cc
  ${CMAKE_CURRENT_LIST_DIR}/../ChannelEngine/sound_card.cc)
# AudioConfig is the channel engine core's.
target_link_libraries(kiv_audio PUBLIC kiv_channel_core)
