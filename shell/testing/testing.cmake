# Smoke tests of the real window under Xvfb with a private session bus, driven through
# WebKitWebDriver; the real program as a later process; and the transport benchmarks.
if(NOT BUILD_TESTING)
  return()
endif()

add_executable(ravlin-shell-testhost ${CMAKE_CURRENT_LIST_DIR}/test_host_main.cc)
target_link_libraries(ravlin-shell-testhost PRIVATE ravlin_shell_gtk)

ravlin_add_gtest(shell_smoke_test LABELS shell x11 tidy
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/smoke_test.cc
  LIBS ravlin_test_desktop
  TIMEOUT 90
  PROPERTIES RUN_SERIAL TRUE
  CASE_LABELS light:ShellSmokeTest.OnSoftwareGlThePageIsPaintedOnTheCpuWithoutCompositingUnlessTheUserChose
    newcomer:ShellSmokeTest.OnSoftwareGlThePageIsPaintedOnTheCpuWithoutCompositingUnlessTheUserChose
    tidy:ShellSmokeTest.InvokesAnswerWithValuesObjectsAndStrings
    tidy:ShellSmokeTest.PluginCommandsPassThePermissionTablesAndReachThePlugins)
target_compile_definitions(shell_smoke_test PRIVATE
  RAVLIN_TEST_HOST="$<TARGET_FILE:ravlin-shell-testhost>"
  RAVLIN_RECORDER="$<TARGET_FILE:ravlin-recorder>")
add_dependencies(shell_smoke_test ravlin-shell-testhost ravlin-recorder)

ravlin_add_gtest(shell_private_folders_test LABELS shell x11 hardening tidy
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/private_folders_test.cc
  LIBS ravlin_test_desktop
  TIMEOUT 90
  PROPERTIES RUN_SERIAL TRUE)
target_compile_definitions(shell_private_folders_test PRIVATE
  RAVLIN_TEST_HOST="$<TARGET_FILE:ravlin-shell-testhost>")
add_dependencies(shell_private_folders_test ravlin-shell-testhost)

# The built front end in the real window.
ravlin_add_gtest(shell_page_test LABELS shell x11 ui tidy
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/page_test.cc
  LIBS ravlin_test_desktop
  TIMEOUT 90
  PROPERTIES RUN_SERIAL TRUE)
target_compile_definitions(shell_page_test PRIVATE
  RAVLIN_RECORDER="$<TARGET_FILE:ravlin-recorder>"
  RAVLIN_ASSET_MANIFEST="${CMAKE_CURRENT_BINARY_DIR}/generated/assets.manifest")
add_dependencies(shell_page_test ravlin-recorder)

# The least WebKitGTK window with the same page: the start-up bench's and the e2e figures' baseline.
add_executable(ravlin-webkit-baseline ${CMAKE_CURRENT_LIST_DIR}/webkit_baseline_main.cc)
target_link_libraries(ravlin-webkit-baseline PRIVATE ravlin_shell_core PkgConfig::GTK3
  PkgConfig::WEBKIT)

if(RAVLIN_BENCHMARKS)
  add_executable(shell_bench ${CMAKE_CURRENT_LIST_DIR}/shell_bench.cc)
  target_link_libraries(shell_bench PRIVATE ravlin_test_desktop ravlin_shell_core)
  target_compile_definitions(shell_bench PRIVATE
    RAVLIN_TEST_HOST="$<TARGET_FILE:ravlin-shell-testhost>"
    RAVLIN_BASELINE="$<TARGET_FILE:ravlin-webkit-baseline>"
    RAVLIN_RECORDER="$<TARGET_FILE:ravlin-recorder>")
endif()

# Links clicked in the real window and the tray's StatusNotifierWatcher coming and going.
ravlin_add_gtest(shell_desktop_test LABELS shell x11 tidy
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/external_link_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/tray_watcher_test.cc
  LIBS ravlin_test_desktop PkgConfig::GIO
  TIMEOUT 90
  PROPERTIES RUN_SERIAL TRUE)
target_compile_definitions(shell_desktop_test PRIVATE
  RAVLIN_RECORDER="$<TARGET_FILE:ravlin-recorder>")
add_dependencies(shell_desktop_test ravlin-recorder)

# The real program as a later process, without a display.
ravlin_add_gtest(shell_second_process_test LABELS shell hardening
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/second_process_test.cc
  LIBS ravlin_plugins
  CASE_LABELS tidy:SecondProcessTest.AFailedHandOverIsReportedOnStandardErrorWithExitOne
    hardening-3:SecondProcessTest.ARuntimeFolderOfAnotherUserSendsTheLinkThroughTheDataFolder
    hardening-3:SecondProcessTest.ASymlinkedRuntimeFolderSendsTheLinkThroughTheDataFolder
  TIMEOUT 90)
target_compile_definitions(shell_second_process_test PRIVATE
  RAVLIN_RECORDER="$<TARGET_FILE:ravlin-recorder>")
add_dependencies(shell_second_process_test ravlin-recorder)

# The real program that can neither hand over nor run beside the instance that holds the store.
ravlin_add_gtest(shell_held_store_test LABELS shell x11 hardening-3
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/held_store_test.cc
  LIBS ravlin_test_desktop
  TIMEOUT 90
  PROPERTIES RUN_SERIAL TRUE)
target_compile_definitions(shell_held_store_test PRIVATE
  RAVLIN_RECORDER="$<TARGET_FILE:ravlin-recorder>")
add_dependencies(shell_held_store_test ravlin-recorder)
