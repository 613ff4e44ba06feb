# The muxer's elementary-stream parsers: MPEG-2 video pictures and AC-3 frames.
qev_add_test(circbuffer_test SOURCES circbuffer_test.cpp LIBS qev_muxcore)
qev_add_test(m2vparser_test SOURCES m2vparser_test.cpp LIBS qev_muxcore)
qev_add_test(ac3parser_test SOURCES ac3parser_test.cpp LIBS qev_muxcore)
