# The engine's vocabulary: types and errors shared by processing/, encoding/ and capture/.
ravlin_add_gtest(capture_error_test LABELS foundation
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_error_test.cc
  LIBS ravlin_capture)
ravlin_add_gtest(capture_types_test LABELS capture
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/types_test.cc
  LIBS ravlin_capture)
