# The application-fed sound device (reads Kiv::CustomRecorder, writes Kiv::CustomPlayer).
target_sources(kiv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/custom_device.cc)
