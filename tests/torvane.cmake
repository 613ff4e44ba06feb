# The VOB set reader (Spindra) and the conversion program (Torvane).
qev_add_test(cmdline_test SOURCES cmdline_test.cpp ${CMAKE_SOURCE_DIR}/app/cmdline.cpp ${CMAKE_SOURCE_DIR}/app/vetting.cpp
  LIBS qev_apputil)
qev_add_test(vetting_test SOURCES vetting_test.cpp ${CMAKE_SOURCE_DIR}/app/cmdline.cpp ${CMAKE_SOURCE_DIR}/app/vetting.cpp
  LIBS qev_apputil)
qev_add_test(vobset_test SOURCES vobset_test.cpp LIBS spindra_vobset)
qev_add_test(graphutil_test SOURCES graphutil_test.cpp LIBS qev_apputil qev_common)
qev_add_test(vtsreader_test SOURCES vtsreader_test.cpp LIBS qev_common)
if(TARGET Spindra)
  add_dependencies(vtsreader_test Spindra)
endif()
qev_add_test(torvane_test SOURCES torvane_test.cpp TIMEOUT 900 REGISTERED)
if(TARGET Torvane)
  add_dependencies(torvane_test Torvane)
endif()
