# The Plaitor muxer filter: its pins and state machine in process (the module's sources linked
# into the test), its registration through qev-regsvr, and graphs with the platform's File Writer.
if(TARGET qev_muxcore)
  set(QEV_PLAITOR_SOURCES
    ${CMAKE_SOURCE_DIR}/mux/mkvfilter.cpp ${CMAKE_SOURCE_DIR}/mux/mkvpin.cpp
    ${CMAKE_SOURCE_DIR}/mux/mkvinpin.cpp ${CMAKE_SOURCE_DIR}/mux/mkvoutpin.cpp)
  qev_add_test(plaitor_test SOURCES plaitor_test.cpp ${QEV_PLAITOR_SOURCES} LIBS qev_muxcore qev_common)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/plaitorgraph_test.cpp)
    qev_add_test(plaitorgraph_test SOURCES plaitorgraph_test.cpp ${QEV_PLAITOR_SOURCES} LIBS qev_muxcore qev_common)
  endif()
  foreach(dep Plaitor qev-regsvr)
    if(TARGET ${dep})
      add_dependencies(plaitor_test ${dep})
    endif()
  endforeach()
endif()
