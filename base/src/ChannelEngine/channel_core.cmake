# The channel engine's self-contained core: the audio configuration reader and the FEC coder.
kiv_add_subsystem_library(kiv_channel_core SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/audio_config.cc
  ${CMAKE_CURRENT_LIST_DIR}/fec_coder.cc
  ${CMAKE_CURRENT_LIST_DIR}/reed_solomon.cc)
target_link_libraries(kiv_channel_core
  PUBLIC kiv_foundation nlohmann_json::nlohmann_json
  PRIVATE PkgConfig::ISAL)
