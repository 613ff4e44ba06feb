# The Matroska parser: reading primitives, segment, tracks, clusters and blocks on files built in
# code; track streams with their media types, sample walk and seeking; files written by the
# muxer, mkvmerge and ffmpeg read back. The fuzz target builds only with QEV_FUZZ.
if(TARGET qev_mkvparser)
  qev_add_test(mkvparser_test SOURCES mkvparser_test.cpp LIBS qev_mkvparser)
  qev_add_test(mkvparserstream_test SOURCES mkvparserstream_test.cpp LIBS qev_mkvparser)
  if(TARGET qev_muxcore)
    qev_add_test(mkvparserfiles_test SOURCES mkvparserfiles_test.cpp LIBS qev_mkvparser qev_muxcore TIMEOUT 900)
  endif()
  if(QEV_FUZZ)
    include(${CMAKE_CURRENT_SOURCE_DIR}/fuzz/mkvparser_fuzz.cmake)
  endif()
endif()
