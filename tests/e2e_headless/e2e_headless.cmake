# The headless driver end to end on a private PulseAudio daemon and the fake web service.
ravlin_add_gtest(headless_driver_e2e_test LABELS commands pulse slow
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/headless_driver_test.cc
  LIBS ravlin_app ravlin_fake_service ravlin_test_pulse
  TIMEOUT 300)
target_compile_definitions(headless_driver_e2e_test PRIVATE
  RAVLIN_HEADLESS_DRIVER="$<TARGET_FILE:ravlin-recorder-headless>")
add_dependencies(headless_driver_e2e_test ravlin-recorder-headless)
