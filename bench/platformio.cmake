# Byte throughput of the platform filters that carry a whole film: the File Writer's stream under
# a muxer's write pattern, and File Source (Async.) read by a stand-in (bench/platformio_bench.sh
# runs them beside dd and cat).
add_executable(platformiobench ${CMAKE_CURRENT_SOURCE_DIR}/platformiobench.cpp)
target_link_libraries(platformiobench PRIVATE qevplatform)
