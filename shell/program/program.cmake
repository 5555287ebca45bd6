# The program ravlin-recorder: this application's use of the framework. Its set-up hook and
# platform plugins are one library that the program (main.cc) and the tests link.
ravlin_glob_library(ravlin_program ${CMAKE_CURRENT_LIST_DIR} EXCLUDE "/program/main\\.cc$")
target_link_libraries(ravlin_program PUBLIC ravlin_shell_core ravlin_plugins ravlin_app
  PRIVATE PkgConfig::PIXBUF)

add_executable(ravlin-recorder ${CMAKE_CURRENT_LIST_DIR}/main.cc)
target_link_libraries(ravlin-recorder PRIVATE ravlin_program ravlin_shell_gtk)

ravlin_add_gtest(shell_setup_test LABELS shell tidy-2
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_app_test.cc
  LIBS ravlin_program
  TIMEOUT 30
  CASE_LABELS hardening-3:SetupAppTest.HeldStoreEndsWithOneAndALineOtherFailuresAreFatal)

ravlin_add_gtest(shell_platform_plugins_test LABELS shell plugins tidy tidy-2
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_plugins_test.cc
  LIBS ravlin_program
  TIMEOUT 30)

# The plugins wired to the real core state: restart and install wait for a finishing stop.
ravlin_add_gtest(shell_state_plugins_test LABELS shell plugins whole tidy-2
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_plugins_state_test.cc
  LIBS ravlin_program ravlin_plugins_testing ravlin_fake_service
  TIMEOUT 60
  CASE_LABELS hardening-2:StatePluginsTest.SignInLinksPassOnlyWhileASignInStartedHereIsPendingAndNobodySignedIn
    hardening-3:StatePluginsTest.SignInLinksPassOnlyWhileASignInStartedHereIsPendingAndNobodySignedIn)
