# Throughput of the platform's MPEG-2 Demultiplexer (bench/demux_bench.sh runs it beside cat).
add_executable(demuxbench ${CMAKE_CURRENT_SOURCE_DIR}/demuxbench.cpp)
target_link_libraries(demuxbench PRIVATE qev_base qevplatform)
