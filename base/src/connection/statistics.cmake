# Statistics records, the statistics manager and the client quality statistics: a library of its
# own beside the connection's main one.
kiv_add_subsystem_library(kiv_statistics SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/client_message.cc
  ${CMAKE_CURRENT_LIST_DIR}/statistics_manager.cc
  ${CMAKE_CURRENT_LIST_DIR}/statistics_quality.cc
  ${CMAKE_CURRENT_LIST_DIR}/statistics_net_stat.cc
  ${CMAKE_CURRENT_LIST_DIR}/client_stat.cc
)
target_link_libraries(kiv_statistics
  PUBLIC kiv_foundation
  PRIVATE kiv_concurrentqueue nlohmann_json::nlohmann_json)
