# The cloud log-service client, its producer and the three upload transports.

target_sources(kiv_foundation PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/log_service.cc
  ${CMAKE_CURRENT_LIST_DIR}/log_producer.cc
  ${CMAKE_CURRENT_LIST_DIR}/log_producer_group.cc
  ${CMAKE_CURRENT_LIST_DIR}/log_upload_transport.cc
  ${CMAKE_CURRENT_LIST_DIR}/log_upload_transport_request.cc
  ${CMAKE_CURRENT_LIST_DIR}/log_upload_transport_resolver.cc
  ${CMAKE_CURRENT_LIST_DIR}/log_upload_transport_socket.cc
  ${CMAKE_CURRENT_LIST_DIR}/log_upload_transport_asio.cc
  ${CMAKE_CURRENT_LIST_DIR}/log_upload_transport_httplib.cc
  ${CMAKE_CURRENT_LIST_DIR}/log_upload_transport_socket_bytes.cc)

target_link_libraries(kiv_foundation PUBLIC
  kiv_asio
  PkgConfig::CARES
  PkgConfig::LZ4
  OpenSSL::Crypto
  Threads::Threads)
# PRIVATE keeps httplib's compile options to the file that uses it; the library still links.
target_link_libraries(kiv_foundation PRIVATE kiv_httplib)
