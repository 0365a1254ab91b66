# Protect/unprotect throughput of the server connection's cipher against raw OpenSSL.
add_executable(protect_bench ${CMAKE_CURRENT_LIST_DIR}/protect_bench.cc)
target_link_libraries(protect_bench PRIVATE kiv_connection OpenSSL::Crypto benchmark::benchmark)
