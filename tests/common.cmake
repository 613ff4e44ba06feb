# The common filter framework.
qev_add_test(mediatypes_test SOURCES mediatypes_test.cpp LIBS qev_common)
qev_add_test(cenumpins_test SOURCES cenumpins_test.cpp LIBS qev_common)
# A broken wake-up shows as a hang: keep the wait for it short.
qev_add_test(cmemallocator_test SOURCES cmemallocator_test.cpp LIBS qev_common TIMEOUT 120)
qev_add_test(fourccguid_test SOURCES fourccguid_test.cpp LIBS qev_common)
qev_add_test(comreg_test SOURCES comreg_test.cpp LIBS qev_common)

# A miniature filter module built on the shared server code, loaded by the entry-point tests.
qev_add_module(dllserver_probe ${CMAKE_CURRENT_SOURCE_DIR}/dllserver_probe.cpp)
set_target_properties(dllserver_probe PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
qev_add_test(dllserver_test SOURCES dllserver_test.cpp LIBS qev_common)
add_dependencies(dllserver_test dllserver_probe)
target_compile_definitions(dllserver_test PRIVATE QEV_PROBE_MODULE="$<TARGET_FILE:dllserver_probe>")
