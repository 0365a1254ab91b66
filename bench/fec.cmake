# FEC block coder speed: encode and rebuild of the audio and video blocks, beside ISA-L's raw
# ec_encode_data on the same symbols.
add_executable(fec_bench ${CMAKE_CURRENT_LIST_DIR}/fec_bench.cc)
target_link_libraries(fec_bench PRIVATE kiv_channel_core PkgConfig::ISAL benchmark::benchmark)
