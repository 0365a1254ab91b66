# Routing decisions (record types, Android mode, SCO, speakerphone) and the platform's capture
# effects, over JNI.
target_sources(kiv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/audio_routing.cc
  ${CMAKE_CURRENT_LIST_DIR}/platform_effects.cc)
