# The platform's MPEG-2 Demultiplexer: the program-stream parser on its own, then the filter in
# graphs with the platform's async reader and test filters downstream.
qev_add_test(psparser_test SOURCES psparser_test.cpp)
target_include_directories(psparser_test PRIVATE ${CMAKE_SOURCE_DIR}/platform)
