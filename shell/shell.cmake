# The shell's root: the permission tables, the start-up order, and the program ravlin-recorder
# (main.cc with its set-up and platform plugins).
ravlin_add_gtest(shell_core_test LABELS shell hardening
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/permissions_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/startup_test.cc
  LIBS ravlin_shell_core
  TIMEOUT 60)

ravlin_add_gtest(shell_link_click_test LABELS shell tidy
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_click_test.cc
  LIBS ravlin_permissions
  TIMEOUT 30)

add_executable(ravlin-recorder
  ${CMAKE_CURRENT_LIST_DIR}/main.cc
  ${CMAKE_CURRENT_LIST_DIR}/platform_plugins.cc
  ${CMAKE_CURRENT_LIST_DIR}/setup_app.cc
)
target_link_libraries(ravlin-recorder PRIVATE ravlin_shell_gtk ravlin_plugins ravlin_app)

ravlin_add_gtest(shell_setup_test LABELS shell
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_app_test.cc ${CMAKE_CURRENT_LIST_DIR}/setup_app.cc
  LIBS ravlin_shell_core
  TIMEOUT 30)

ravlin_add_gtest(shell_platform_plugins_test LABELS shell plugins tidy
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_plugins_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/platform_plugins.cc ${CMAKE_CURRENT_LIST_DIR}/setup_app.cc
  LIBS ravlin_shell_core ravlin_plugins ravlin_app PkgConfig::PIXBUF
  TIMEOUT 30)

# The plugins wired to the real core state: restart and install wait for a finishing stop.
ravlin_add_gtest(shell_state_plugins_test LABELS shell plugins whole
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_plugins_state_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/platform_plugins.cc
  LIBS ravlin_shell_core ravlin_plugins_testing ravlin_fake_service ravlin_app PkgConfig::PIXBUF
  TIMEOUT 60
  CASE_LABELS hardening-2:StatePluginsTest.SignInLinksPassOnlyWhileASignInStartedHereIsPendingAndNobodySignedIn)
