# The one test-support library (target ravlin_test_support): temporary folders, log capture,
# programs with a time bound, test tokens, clocks, the fake-service fixture, file-size limits,
# environment scopes, a private D-Bus session bus with a real keyring; and the private PulseAudio
# daemon with a real-time pipe microphone (target ravlin_test_pulse).
if(NOT BUILD_TESTING)
  return()
endif()
pkg_check_modules(SUPPORT_SODIUM REQUIRED IMPORTED_TARGET libsodium)

add_library(ravlin_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/child.cc
  ${CMAKE_CURRENT_LIST_DIR}/log_capture.cc
  ${CMAKE_CURRENT_LIST_DIR}/program.cc
  ${CMAKE_CURRENT_LIST_DIR}/session_bus.cc
  ${CMAKE_CURRENT_LIST_DIR}/temp_dir.cc
  ${CMAKE_CURRENT_LIST_DIR}/tokens.cc)
target_include_directories(ravlin_test_support PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ravlin_test_support PUBLIC ravlin_common GTest::gtest PkgConfig::SUPPORT_SODIUM)

add_library(ravlin_test_pulse STATIC ${CMAKE_CURRENT_LIST_DIR}/pulse_daemon.cc
  ${CMAKE_CURRENT_LIST_DIR}/pipe_tone.cc)
target_link_libraries(ravlin_test_pulse PUBLIC ravlin_test_support Threads::Threads)

ravlin_add_gtest(test_support_test LABELS groundwork tidy
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/support_test.cc
  LIBS ravlin_test_support
  TIMEOUT 30)
ravlin_add_gtest(test_child_test LABELS groundwork tidy
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/child_test.cc
  LIBS ravlin_test_support
  TIMEOUT 60)
ravlin_add_gtest(test_pulse_daemon_test LABELS device pulse
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pulse_daemon_test.cc
  LIBS ravlin_test_pulse
  TIMEOUT 60)
