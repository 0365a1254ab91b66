# The OpenSL ES sound device. The library itself is opened at run time; only its headers are used
# here. Building the engine also builds the Linux libOpenSLES.so it loads.
target_sources(kiv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/opensles_bindings.cc
  ${CMAKE_CURRENT_LIST_DIR}/opensles_device.cc
  ${CMAKE_CURRENT_LIST_DIR}/opensles_reader.cc
  ${CMAKE_CURRENT_LIST_DIR}/opensles_writer.cc)
target_link_libraries(kiv_audio PUBLIC ${CMAKE_DL_LIBS})
if(TARGET kiv_opensles_headers)
  target_link_libraries(kiv_audio PUBLIC kiv_opensles_headers)
  add_dependencies(kiv_audio kiv_opensles)
endif()
