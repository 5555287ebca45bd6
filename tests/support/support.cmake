# The one test-support library (target ravlin_test_support): temporary folders, log capture,
# programs with a time bound, test tokens, clocks, the fake-service fixture, file-size limits,
# failing fdatasync calls, environment scopes, a private D-Bus session bus with a real keyring;
# the private PulseAudio daemon with a real-time pipe microphone (target ravlin_test_pulse); and
# the private desktop with its WebDriver client (target ravlin_test_desktop).
if(NOT BUILD_TESTING)
  return()
endif()
pkg_check_modules(SUPPORT_SODIUM REQUIRED IMPORTED_TARGET libsodium)

add_library(ravlin_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/child.cc
  ${CMAKE_CURRENT_LIST_DIR}/log_capture.cc
  ${CMAKE_CURRENT_LIST_DIR}/program.cc
  ${CMAKE_CURRENT_LIST_DIR}/session_bus.cc
  ${CMAKE_CURRENT_LIST_DIR}/sync_failure.cc
  ${CMAKE_CURRENT_LIST_DIR}/temp_dir.cc
  ${CMAKE_CURRENT_LIST_DIR}/tokens.cc)
target_include_directories(ravlin_test_support PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ravlin_test_support PUBLIC ravlin_common GTest::gtest PkgConfig::SUPPORT_SODIUM)

add_library(ravlin_test_pulse STATIC ${CMAKE_CURRENT_LIST_DIR}/pulse_daemon.cc
  ${CMAKE_CURRENT_LIST_DIR}/pipe_tone.cc)
target_link_libraries(ravlin_test_pulse PUBLIC ravlin_test_support Threads::Threads)

pkg_check_modules(SUPPORT_GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(SUPPORT_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_executable(ravlin-fake-sni-watcher ${CMAKE_CURRENT_LIST_DIR}/fake_watcher_main.cc)
target_link_libraries(ravlin-fake-sni-watcher PRIVATE PkgConfig::SUPPORT_GIO)
add_library(ravlin_test_desktop STATIC ${CMAKE_CURRENT_LIST_DIR}/desktop.cc)
target_link_libraries(ravlin_test_desktop PUBLIC ravlin_test_support PkgConfig::SUPPORT_HTTPLIB)
target_compile_definitions(ravlin_test_desktop PRIVATE
  RAVLIN_FAKE_WATCHER="$<TARGET_FILE:ravlin-fake-sni-watcher>")
add_dependencies(ravlin_test_desktop ravlin-fake-sni-watcher)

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
