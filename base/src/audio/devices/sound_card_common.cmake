# What the Android sound cards (Java, OpenSL ES, media library) share.
target_sources(kiv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sound_card_common.cc)
