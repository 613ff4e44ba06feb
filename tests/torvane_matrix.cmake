# Torvane end to end on title sets of many shapes made with ffmpeg.
qev_add_test(torvane_matrix_test SOURCES torvane_matrix_test.cpp TIMEOUT 900 REGISTERED)
if(TARGET Torvane)
  add_dependencies(torvane_matrix_test Torvane)
endif()
