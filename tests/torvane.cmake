# The VOB set reader (Spindra) and the conversion program (Torvane).
qev_add_test(cmdline_test SOURCES cmdline_test.cpp ${CMAKE_SOURCE_DIR}/app/cmdline.cpp ${CMAKE_SOURCE_DIR}/app/vetting.cpp
  LIBS qev_apputil)
qev_add_test(vetting_test SOURCES vetting_test.cpp ${CMAKE_SOURCE_DIR}/app/cmdline.cpp ${CMAKE_SOURCE_DIR}/app/vetting.cpp
  LIBS qev_apputil)
qev_add_test(vobset_test SOURCES vobset_test.cpp LIBS spindra_vobset)
qev_add_test(graphutil_test SOURCES graphutil_test.cpp LIBS qev_apputil qev_common)
