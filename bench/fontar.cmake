# Fontar's read benchmark (run by bench/fontar_bench.sh).
add_executable(fontar_bench ${CMAKE_CURRENT_SOURCE_DIR}/fontar_bench.cpp)
target_link_libraries(fontar_bench PRIVATE qev_base qevmain qevplatform)
add_dependencies(fontar_bench Fontar)
