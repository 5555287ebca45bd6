# The capture notebook and the capture ledger.
ravlin_add_gtest(capture_notebook_test LABELS core
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_notebook_test.cc
  LIBS ravlin_records)
ravlin_add_gtest(capture_ledger_test LABELS core
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_ledger_test.cc
  LIBS ravlin_records)
