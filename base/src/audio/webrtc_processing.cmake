# The filters built on WebRTC's audio processing: the echo canceller (AEC3 with the noise suppressor
# and high-pass filter) and voice activity detection (the RNN detector, or AGC2 with gain control).
# WebRTC comes in through kiv_foundation, which links tg_owt::tg_owt publicly.
target_sources(kiv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/aec3_processor.cc
  ${CMAKE_CURRENT_LIST_DIR}/echo_canceller.cc
  ${CMAKE_CURRENT_LIST_DIR}/rnn_vad_detector.cc
  ${CMAKE_CURRENT_LIST_DIR}/voice_activity.cc)
