# libFuzzer target over the Matroska parser's whole open-and-walk path (needs clang). The parser's
# sources are compiled into the target itself so that they carry the fuzzer's coverage.
# Run it with scripts/fuzz-mkvparser.sh; the seed corpus is tests/fuzz/corpus/mkvparser/.
file(GLOB QEV_FUZZ_PARSER_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/parser/*.cpp)
add_executable(mkvparser_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/mkvparser_fuzz.cpp ${QEV_FUZZ_PARSER_SOURCES})
target_include_directories(mkvparser_fuzz PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_compile_options(mkvparser_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer
  -fno-sanitize-recover=undefined)
target_link_options(mkvparser_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(mkvparser_fuzz PRIVATE qev_common qevplatform)
