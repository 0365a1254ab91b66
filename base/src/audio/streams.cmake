# The network source and sink filters with the NetEq bridge, the audio packet header, and the
# engine's streams and sources with their mixer (WebRTC's NetEq, audio mixer and WAV writer, which
# come in through kiv_foundation's public tg_owt link).
target_sources(kiv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/audio_packet_header.cc
  ${CMAKE_CURRENT_LIST_DIR}/neteq_bridge.cc
  ${CMAKE_CURRENT_LIST_DIR}/net_source.cc
  ${CMAKE_CURRENT_LIST_DIR}/net_sink.cc)
target_sources(kiv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/audio_source.cc
  ${CMAKE_CURRENT_LIST_DIR}/audio_stream.cc
  ${CMAKE_CURRENT_LIST_DIR}/mixer_util.cc)
