# The platform core: kernel objects and waits, message queue, console control, files and paths,
# UTF-8, version information, the COM runtime, the registry and the registration tool.
qev_add_test(win32_sync_test SOURCES win32_sync_test.cpp TIMEOUT 120)
qev_add_test(win32_msgqueue_test SOURCES win32_msgqueue_test.cpp TIMEOUT 60)
qev_add_test(win32_console_test SOURCES win32_console_test.cpp TIMEOUT 60)
qev_add_test(win32_file_test SOURCES win32_file_test.cpp TIMEOUT 60)
qev_add_test(win32_path_test SOURCES win32_path_test.cpp TIMEOUT 60)
qev_add_test(win32_utf8_test SOURCES win32_utf8_test.cpp TIMEOUT 60)
qev_add_test(win32_version_test SOURCES win32_version_test.cpp TIMEOUT 60)
qev_add_test(registry_test SOURCES registry_test.cpp TIMEOUT 120)
qev_add_test(com_runtime_test SOURCES com_runtime_test.cpp TIMEOUT 120)

# The test module: an in-process server built on the platform alone.
add_library(qev_testmodule MODULE ${CMAKE_CURRENT_SOURCE_DIR}/testmodule/testmodule.cpp)
set_target_properties(qev_testmodule PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden)
target_link_libraries(qev_testmodule PRIVATE qevplatform)
add_dependencies(com_runtime_test qev_testmodule qev-regsvr)
target_include_directories(com_runtime_test PRIVATE ${CMAKE_SOURCE_DIR}/platform)

# The program entry's test runs a small program that echoes its arguments.
add_executable(qev_echoargs ${CMAKE_CURRENT_SOURCE_DIR}/testmodule/echoargs.cpp)
target_link_libraries(qev_echoargs PRIVATE qevmain)
qev_add_test(win32_wmainshim_test SOURCES win32_wmainshim_test.cpp TIMEOUT 60)
add_dependencies(win32_wmainshim_test qev_echoargs)
