# The real application end to end: Xvfb, a private session bus with the fake tray watcher, a
# private PulseAudio daemon, the fake_service program, driven through WebKitWebDriver.
if(NOT BUILD_TESTING OR NOT TARGET ravlin-recorder)
  return()
endif()
set(_e2e_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(ravlin_e2e_harness STATIC ${_e2e_dir}/artifacts.cc ${_e2e_dir}/tray.cc
  ${_e2e_dir}/window.cc ${_e2e_dir}/world.cc)
target_link_libraries(ravlin_e2e_harness PUBLIC ravlin_test_desktop ravlin_test_pulse
  ravlin_fake_service_process)
target_compile_definitions(ravlin_e2e_harness PRIVATE
  RAVLIN_RECORDER="$<TARGET_FILE:ravlin-recorder>"
  RAVLIN_HEADLESS_DRIVER="$<TARGET_FILE:ravlin-recorder-headless>"
  RAVLIN_FAKE_SERVICE="$<TARGET_FILE:fake_service>"
  RAVLIN_E2E_ARTIFACTS="${CMAKE_BINARY_DIR}/artifacts/e2e")
add_dependencies(ravlin_e2e_harness ravlin-recorder ravlin-recorder-headless fake_service)

ravlin_add_gtest(e2e_record_test LABELS e2e x11 pulse slow tidy
  SOURCES ${_e2e_dir}/record_test.cc
  LIBS ravlin_e2e_harness
  TIMEOUT 180
  PROPERTIES RUN_SERIAL TRUE)

ravlin_add_gtest(e2e_settings_tray_test LABELS e2e whole x11 pulse slow tidy
  SOURCES ${_e2e_dir}/settings_tray_test.cc
  LIBS ravlin_e2e_harness
  TIMEOUT 180
  PROPERTIES RUN_SERIAL TRUE)

ravlin_add_gtest(e2e_faults_test LABELS e2e x11 pulse slow whole tidy
  SOURCES ${_e2e_dir}/faults_test.cc
  LIBS ravlin_e2e_harness
  TIMEOUT 150
  PROPERTIES RUN_SERIAL TRUE)

# Figures, printed in the same run; nothing in it is asserted against a time.
ravlin_add_gtest(e2e_figures_test LABELS e2e light x11 pulse slow tidy
  SOURCES ${_e2e_dir}/figures_test.cc
  LIBS ravlin_e2e_harness
  TIMEOUT 180
  PROPERTIES RUN_SERIAL TRUE)
target_compile_definitions(e2e_figures_test PRIVATE
  RAVLIN_RECORDER="$<TARGET_FILE:ravlin-recorder>" RAVLIN_BUILD_TYPE="${CMAKE_BUILD_TYPE}"
  RAVLIN_WEBKIT_BASELINE="$<TARGET_FILE:ravlin-webkit-baseline>")
add_dependencies(e2e_figures_test ravlin-webkit-baseline)

ravlin_add_gtest(e2e_first_run_test LABELS e2e x11 pulse slow tidy
  SOURCES ${_e2e_dir}/first_run_test.cc
  LIBS ravlin_e2e_harness
  TIMEOUT 120
  PROPERTIES RUN_SERIAL TRUE
  CASE_LABELS newcomer:RealWindow.FirstRunSignsInByADeepLinkAndPicksACampaign)
target_compile_definitions(e2e_first_run_test PRIVATE
  RAVLIN_RECORDER="$<TARGET_FILE:ravlin-recorder>")

ravlin_add_gtest(e2e_sign_in_test LABELS e2e hardening-2 x11 pulse slow
  SOURCES ${_e2e_dir}/sign_in_test.cc
  LIBS ravlin_e2e_harness
  TIMEOUT 120
  PROPERTIES RUN_SERIAL TRUE
  CASE_LABELS
    hardening-3:RealWindowSignIn.ALinkWhileSignedInSignsNobodyElseInAndTheScreenNamesTheAccount
    kept-3:RealWindowSignIn.ALinkWhileSignedInSignsNobodyElseInAndTheScreenNamesTheAccount)
target_compile_definitions(e2e_sign_in_test PRIVATE
  RAVLIN_RECORDER="$<TARGET_FILE:ravlin-recorder>")

ravlin_add_gtest(e2e_signal_test LABELS e2e whole x11 pulse slow tidy
  SOURCES ${_e2e_dir}/signal_test.cc
  LIBS ravlin_e2e_harness
  TIMEOUT 120
  PROPERTIES RUN_SERIAL TRUE)

ravlin_add_gtest(e2e_playback_test LABELS e2e newcomer x11 pulse slow
  SOURCES ${_e2e_dir}/playback_test.cc
  LIBS ravlin_e2e_harness
  TIMEOUT 180
  PROPERTIES RUN_SERIAL TRUE
  CASE_LABELS kept-3:RealWindow.ASessionPlaysWhenPlayIsPressedLongAfterItsPlayerLoaded)
