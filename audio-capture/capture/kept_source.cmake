# Capture that outlives a lost source: reopening, the other source alone, the default output
# followed.
ravlin_add_gtest(capture_kept_test LABELS capture capture-kept tidy-2
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kept_source_test.cc
  LIBS ravlin_capture)

if(RAVLIN_ENABLE_PULSE)
  ravlin_add_gtest(capture_kept_pulse_test LABELS capture pulse slow capture-kept
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kept_source_pulse_test.cc
    LIBS ravlin_capture ravlin_test_pulse
    TIMEOUT 120)
endif()
