# Fuzz targets, one per parser of outside bytes: tests/fuzz/<name>_fuzz.cpp defines the target's
# LLVMFuzzerTestOneInput, tests/fuzz/corpus/<name>/ holds its seed corpus.
#   - Every build makes <name>_replay (the target with replay.cpp as its main, no libFuzzer) and
#     the test fuzz_<name>, which feeds it every file of the corpus; the sanitizer build thus
#     replays the corpora under AddressSanitizer and UndefinedBehaviorSanitizer.
#   - With QEV_FUZZ (clang; the whole tree is then built with coverage and the sanitizers) the
#     libFuzzer program <name>_fuzz is made too. scripts/fuzz.sh runs one for a given time.
set(QEV_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

# qev_add_fuzz(name [SOURCES extra.cpp ...] [LIBS lib ...] [INCLUDES dir ...])
function(qev_add_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  set(sources ${QEV_FUZZ_DIR}/${name}_fuzz.cpp ${F_SOURCES})
  set(programs ${name}_replay)
  add_executable(${name}_replay ${sources} ${QEV_FUZZ_DIR}/replay.cpp)
  if(QEV_FUZZ)
    add_executable(${name}_fuzz ${sources})
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
    list(APPEND programs ${name}_fuzz)
  endif()
  foreach(p ${programs})
    target_include_directories(${p} PRIVATE ${CMAKE_SOURCE_DIR} ${F_INCLUDES})
    target_link_libraries(${p} PRIVATE ${F_LIBS} qevplatform)
  endforeach()
  add_test(NAME fuzz_${name} COMMAND ${name}_replay ${QEV_FUZZ_DIR}/corpus/${name})
  set_tests_properties(fuzz_${name} PROPERTIES TIMEOUT 300)
endfunction()

# The Matroska parser's open-and-walk path, as the splitter and the source filter play a file.
qev_add_fuzz(mkvparser LIBS qev_mkvparser qev_common INCLUDES ${CMAKE_SOURCE_DIR}/tests/support)
# The MPEG-2 Demultiplexer: program-stream packets, the header probes, discovery at connection.
qev_add_fuzz(psdemux INCLUDES ${CMAKE_SOURCE_DIR}/platform)
# The muxer's MPEG video parser and its chunk buffer.
qev_add_fuzz(m2vparser LIBS qev_muxcore)
# The muxer's AC-3 parser.
qev_add_fuzz(ac3parser LIBS qev_muxcore)
# VOB set names: the reader's file set and Torvane's input vetting.
qev_add_fuzz(vobset SOURCES ${CMAKE_SOURCE_DIR}/app/cmdline.cpp ${CMAKE_SOURCE_DIR}/app/vetting.cpp
  LIBS spindra_vobset qev_apputil INCLUDES ${CMAKE_SOURCE_DIR}/platform)
# The walk through an interleaved cell's units, over navigation packs.
qev_add_fuzz(ilvu LIBS spindra_ifo)
# The registry file.
qev_add_fuzz(registry)
