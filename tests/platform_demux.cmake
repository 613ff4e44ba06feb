# The platform's MPEG-2 Demultiplexer: the program-stream parser on its own, then the filter in
# graphs with the platform's async reader and test filters downstream.
qev_add_test(psparser_test SOURCES psparser_test.cpp)
target_include_directories(psparser_test PRIVATE ${CMAKE_SOURCE_DIR}/platform)
qev_add_test(mpeg2demux_test SOURCES mpeg2demux_test.cpp TIMEOUT 900)
target_include_directories(mpeg2demux_test PRIVATE ${CMAKE_SOURCE_DIR}/platform)
