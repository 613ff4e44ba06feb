# The muxer core: EBML writer, segment and cluster writing, the stream objects, and the whole
# core fed in process with the sample title set's elementary streams.
if(TARGET qev_muxcore)
  qev_add_test(ebmlio_test SOURCES ebmlio_test.cpp LIBS qev_muxcore)
  qev_add_test(mkvcontext_test SOURCES mkvcontext_test.cpp LIBS qev_muxcore)
  qev_add_test(mkvstream_test SOURCES mkvstream_test.cpp LIBS qev_muxcore)
  qev_add_test(muxinprocess_test SOURCES muxinprocess_test.cpp LIBS qev_muxcore TIMEOUT 900)
endif()
