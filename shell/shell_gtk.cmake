# The GTK/WebKitGTK framework and the program ravlin-recorder.
add_library(ravlin_shell_gtk STATIC
  ${CMAKE_CURRENT_LIST_DIR}/gtk/app_scheme.cc
  ${CMAKE_CURRENT_LIST_DIR}/gtk/gtk_framework.cc
  ${CMAKE_CURRENT_LIST_DIR}/gtk/tray.cc
  ${CMAKE_CURRENT_LIST_DIR}/gtk/web_view.cc
)
target_link_libraries(ravlin_shell_gtk PUBLIC ravlin_shell_core PkgConfig::GTK3 PkgConfig::WEBKIT
  PkgConfig::DBUSMENU)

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
  LIBS ravlin_shell_core ravlin_plugins PkgConfig::PIXBUF
  TIMEOUT 30)

# The real program as a later process, without a display.
ravlin_add_gtest(shell_second_process_test LABELS shell hardening
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/testing/second_process_test.cc
  LIBS ravlin_plugins
  TIMEOUT 90)
target_compile_definitions(shell_second_process_test PRIVATE
  RAVLIN_RECORDER="$<TARGET_FILE:ravlin-recorder>")
add_dependencies(shell_second_process_test ravlin-recorder)

# The plugins wired to the real core state: restart and install wait for a finishing stop.
ravlin_add_gtest(shell_state_plugins_test LABELS shell plugins whole
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_plugins_state_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/platform_plugins.cc
  LIBS ravlin_shell_core ravlin_plugins_testing ravlin_fake_service PkgConfig::PIXBUF
  TIMEOUT 60)
