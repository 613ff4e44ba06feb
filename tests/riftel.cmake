# The Matroska splitter (Riftel) through the registered module, in platform graphs.
if(TARGET Riftel)
  qev_add_test(riftel_test SOURCES riftel_test.cpp LIBS qev_common TIMEOUT 900 REGISTERED)
  foreach(dep Riftel Fontar Torvane qev-regsvr)
    if(TARGET ${dep})
      add_dependencies(riftel_test ${dep})
    endif()
  endforeach()
endif()
