# The media-library sound device of old phones: the platform's private libmedia.so and libutils.so
# are opened at run time and reached by mangled names; nothing is linked.
target_sources(kiv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/media_library_bindings.cc
  ${CMAKE_CURRENT_LIST_DIR}/media_library_device.cc
  ${CMAKE_CURRENT_LIST_DIR}/media_library_objects.cc
  ${CMAKE_CURRENT_LIST_DIR}/media_library_reader.cc
  ${CMAKE_CURRENT_LIST_DIR}/media_library_writer.cc)
target_link_libraries(kiv_audio PUBLIC ${CMAKE_DL_LIBS})
