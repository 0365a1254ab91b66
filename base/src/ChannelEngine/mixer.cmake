# Sound mixing and effects: the mixer manager with its items, and the Java-backed file decoder
# with SoundTouch pitch shifting.
kiv_add_subsystem_library(kiv_mixer SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/mixer_manager.cc
  ${CMAKE_CURRENT_LIST_DIR}/file_decoder_android.cc)
target_link_libraries(kiv_mixer
  PUBLIC kiv_foundation
  PRIVATE kiv_channel_jni PkgConfig::SOUNDTOUCH)
