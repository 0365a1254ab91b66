# The call-quality benchmark (bench/call_quality_bench.sh) reads the bare components' cost from this
# program beside the engine's.
add_executable(call_components_bench ${CMAKE_CURRENT_LIST_DIR}/call_components_bench.cc)
target_link_libraries(call_components_bench PRIVATE kiv_audio opus)
