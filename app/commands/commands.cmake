# The command layer: the bridge core, the task runtime, the 22 commands, the event bridge, the back
# end both programs open (backend.cc), and the headless driver program.
# Asio (header-only, standalone) is the task runtime's alone (runtime.cc, behind the bridge's pimpl).
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
target_include_directories(ravlin_commands SYSTEM PRIVATE ${ASIO_INCLUDE_DIR})
target_compile_definitions(ravlin_commands PRIVATE ASIO_STANDALONE ASIO_NO_DEPRECATED)

set(_commands_dir ${CMAKE_CURRENT_LIST_DIR})

ravlin_add_gtest(command_table_test LABELS commands tidy
  SOURCES ${_commands_dir}/command_table_test.cc
  LIBS ravlin_commands
  CASE_LABELS hardening-2:CommandDispatch.ResultsAndErrorCodesOnAFreshDataFolder)

add_executable(ravlin-recorder-headless ${_commands_dir}/driver/headless_main.cc)
target_link_libraries(ravlin-recorder-headless PRIVATE ravlin_app)

# The rest are tests and the benchmark.
if(NOT BUILD_TESTING)
  return()
endif()

ravlin_add_gtest(driver_line_reader_test LABELS commands hardening
  SOURCES ${_commands_dir}/driver/line_reader_test.cc
  LIBS ravlin_commands)
ravlin_add_gtest(event_bridge_test LABELS commands whole tidy
  SOURCES ${_commands_dir}/event_bridge_test.cc
  LIBS ravlin_commands)
ravlin_add_gtest(recording_commands_test LABELS commands whole tidy
  SOURCES ${_commands_dir}/recording_commands_test.cc
  LIBS ravlin_commands ravlin_fake_service)
ravlin_add_gtest(auth_commands_test LABELS commands
  SOURCES ${_commands_dir}/auth_commands_test.cc
  LIBS ravlin_commands ravlin_fake_service)
ravlin_add_gtest(sign_in_guard_test LABELS commands hardening
  SOURCES ${_commands_dir}/sign_in_guard_test.cc
  LIBS ravlin_commands ravlin_fake_service
  CASE_LABELS
    hardening-2:SignInGuardTest.SignedOutWithNoSignInStartedEverySignInIsRefusedBeforeAnyRequest)
target_compile_definitions(sign_in_guard_test PRIVATE
  RAVLIN_SIGN_IN_LINKS="${PROJECT_SOURCE_DIR}/tests/support/sign_in_links.json")
ravlin_add_gtest(command_fuzz_test LABELS commands
  SOURCES ${_commands_dir}/command_fuzz_test.cc
  LIBS ravlin_commands)

# The benchmark drives the commands through the test harness (test support's temporary folders).
if(RAVLIN_BENCHMARKS AND BUILD_TESTING)
  add_executable(commands_bench ${_commands_dir}/commands_bench.cc)
  target_link_libraries(commands_bench PRIVATE ravlin_commands ravlin_test_support)
  ravlin_use_programs(commands_bench RAVLIN_HEADLESS_DRIVER ravlin-recorder-headless)
endif()

ravlin_add_gtest(backend_test LABELS commands tidy-2
  SOURCES ${_commands_dir}/backend_test.cc
  LIBS ravlin_commands
  TIMEOUT 60)

ravlin_add_gtest(audio_commands_test LABELS commands tidy
  SOURCES ${_commands_dir}/audio_commands_test.cc
  LIBS ravlin_commands)
