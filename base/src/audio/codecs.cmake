# The opus and L16 codec filters, KivJoin and the exported timing globals.
target_sources(kiv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/codec_join.cc
  ${CMAKE_CURRENT_LIST_DIR}/codec_l16.cc
  ${CMAKE_CURRENT_LIST_DIR}/codec_opus.cc
  ${CMAKE_CURRENT_LIST_DIR}/codec_timing.cc)
target_link_libraries(kiv_audio PUBLIC PkgConfig::OPUS)
