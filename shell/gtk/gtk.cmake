# The GTK/WebKitGTK framework: the window, the web view, the app scheme and the tray.
ravlin_glob_library(ravlin_shell_gtk ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ravlin_shell_gtk PUBLIC ravlin_shell_core PkgConfig::GTK3 PkgConfig::WEBKIT
  PkgConfig::DBUSMENU PkgConfig::GLES)

ravlin_add_gtest(shell_painting_test LABELS shell light newcomer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/painting_test.cc
  LIBS ravlin_shell_gtk
  TIMEOUT 30)
