# Shared test support: the private PulseAudio daemon (target ravlin_test_pulse).
add_library(ravlin_test_pulse STATIC ${CMAKE_CURRENT_LIST_DIR}/pulse_daemon.cc)
target_include_directories(ravlin_test_pulse PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ravlin_test_pulse PUBLIC Threads::Threads)

ravlin_add_gtest(test_pulse_daemon_test LABELS device pulse
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pulse_daemon_test.cc
  LIBS ravlin_test_pulse
  TIMEOUT 60)
