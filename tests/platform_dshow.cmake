# Tests of the platform's DirectShow runtime: allocator, file writer and its stream, graph
# manager, mapper, clock, error texts, async file source and presentation stand-in.
qev_add_test(memallocator_test SOURCES memallocator_test.cpp)
qev_add_test(filewriter_test SOURCES filewriter_test.cpp)
qev_add_test(filtergraph_test SOURCES filtergraph_test.cpp)
target_include_directories(filtergraph_test PRIVATE ${CMAKE_SOURCE_DIR}/platform)
qev_add_test(presenter_test SOURCES presenter_test.cpp)
target_include_directories(presenter_test PRIVATE ${CMAKE_SOURCE_DIR}/platform)
target_include_directories(filewriter_test PRIVATE ${CMAKE_SOURCE_DIR}/platform)
qev_add_test(asyncreader_test SOURCES asyncreader_test.cpp)
qev_add_test(systemclock_test SOURCES systemclock_test.cpp)
qev_add_test(errortext_test SOURCES errortext_test.cpp)
qev_add_test(filtermapper_test SOURCES filtermapper_test.cpp)
