# Throughput of the muxer core in process (bench/muxcore_bench.sh runs it beside mkvmerge).
add_executable(muxcorebench ${CMAKE_CURRENT_SOURCE_DIR}/muxcorebench.cpp)
target_link_libraries(muxcorebench PRIVATE qev_muxcore)
