# Device layer: link libraries, backends, tests and benchmarks.
# GIO: the RealtimeKit request on the system bus (stream-thread priority).
pkg_check_modules(DEVICE_GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_link_libraries(ravlin_device PRIVATE PkgConfig::DEVICE_GIO)
if(RAVLIN_ENABLE_PULSE)
  pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
  target_link_libraries(ravlin_device PRIVATE PkgConfig::PULSE)
  target_compile_definitions(ravlin_device PRIVATE RAVLIN_HAVE_PULSE=1)
endif()

ravlin_add_gtest(device_test LABELS device
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_stream_test.cc ${CMAKE_CURRENT_LIST_DIR}/endpoint_test.cc
  LIBS ravlin_device)
ravlin_add_gtest(device_priority_test LABELS device groundwork
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform/thread_priority_test.cc
  LIBS ravlin_device PkgConfig::DEVICE_GIO
  TIMEOUT 30)

if(RAVLIN_ENABLE_PULSE)
  ravlin_add_gtest(device_pulse_test LABELS device pulse
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform/pulse/pulse_backend_test.cc
    LIBS ravlin_device ravlin_test_pulse
    TIMEOUT 60)
  ravlin_add_gtest(device_pulse_placeholder_test LABELS device pulse groundwork
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform/pulse/pulse_placeholder_test.cc
    LIBS ravlin_device ravlin_test_pulse
    TIMEOUT 60)
endif()

if(RAVLIN_BENCHMARKS AND RAVLIN_ENABLE_PULSE)
  add_executable(device_bench ${CMAKE_CURRENT_LIST_DIR}/device_bench.cc)
  target_link_libraries(device_bench PRIVATE ravlin_device ravlin_test_pulse)
endif()
