# The system's additions to WebRTC, built from outside its prebuilt archive: frame hooks and the
# local source, the sent-picture path, the send transport controller (timestamp offset, pacing),
# the remote encoded-frame tap with H.264 decode skipping, and the receive statistics deltas.
kiv_add_subsystem_library(kiv_webrtc_kiv SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/encoded_frame_tap.cc
  ${CMAKE_CURRENT_LIST_DIR}/encoder_factory.cc
  ${CMAKE_CURRENT_LIST_DIR}/frame_hooks.cc
  ${CMAKE_CURRENT_LIST_DIR}/send_frame_path.cc
  ${CMAKE_CURRENT_LIST_DIR}/stats_delta.cc
  ${CMAKE_CURRENT_LIST_DIR}/transport_controller.cc)
target_link_libraries(kiv_webrtc_kiv PUBLIC tg_owt::tg_owt Threads::Threads)
