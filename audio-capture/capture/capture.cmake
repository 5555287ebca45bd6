# Capture handle, session loop and chunker.
ravlin_add_gtest(capture_types_test LABELS capture
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/types_test.cc
  LIBS ravlin_capture)
