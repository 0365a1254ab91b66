# The room engine: Kiv::ChannelEngineImpl with its users, reactions and room API, and (as its own
# library, when the media components are in the tree) the media it runs on, which also registers the
# engine with the statics of Kiv::ChannelEngine.
kiv_add_subsystem_library(kiv_channel_engine SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/channel_engine_impl.cc
  ${CMAKE_CURRENT_LIST_DIR}/channel_engine_impl_api.cc
  ${CMAKE_CURRENT_LIST_DIR}/channel_engine_impl_reactions.cc
  ${CMAKE_CURRENT_LIST_DIR}/channel_engine_impl_video.cc)
target_link_libraries(kiv_channel_engine PUBLIC kiv_foundation kiv_connection kiv_statistics kiv_channel_core
  kiv_channel_events kiv_channel_jni nlohmann_json::nlohmann_json tg_owt::tg_owt)

if(TARGET kiv_audio AND TARGET kiv_video AND TARGET kiv_mixer)
  kiv_add_subsystem_library(kiv_channel_engine_media SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/channel_engine_impl_media_audio.cc
    ${CMAKE_CURRENT_LIST_DIR}/channel_engine_impl_media_video.cc
    ${CMAKE_CURRENT_LIST_DIR}/channel_engine_impl_media_tuning.cc)
  target_link_libraries(kiv_channel_engine_media PUBLIC kiv_channel_engine kiv_audio kiv_video kiv_mixer
    kiv_webrtc_kiv)
else()
  message(STATUS "KivAudio: channel engine media skipped (audio, video or mixer library missing)")
endif()
