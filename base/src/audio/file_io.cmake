# The file player, the file recorder and their asynchronous file I/O.
target_sources(kiv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/async_file_io.cc
  ${CMAKE_CURRENT_LIST_DIR}/file_player.cc
  ${CMAKE_CURRENT_LIST_DIR}/file_recorder.cc)
target_link_libraries(kiv_audio PUBLIC PkgConfig::OPUS)
