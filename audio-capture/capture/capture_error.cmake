ravlin_add_gtest(capture_error_test LABELS foundation
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_error_test.cc LIBS ravlin_capture)
