# System-audio lookup and probe, and the device list.
ravlin_add_gtest(capture_platform_test LABELS encoding
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_audio_test.cc ${CMAKE_CURRENT_LIST_DIR}/device_list_test.cc
  LIBS ravlin_capture)

if(RAVLIN_ENABLE_PULSE)
  ravlin_add_gtest(capture_platform_pulse_test LABELS encoding pulse
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_audio_pulse_test.cc
    LIBS ravlin_capture ravlin_test_pulse
    TIMEOUT 90)
endif()
