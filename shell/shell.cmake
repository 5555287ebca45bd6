# The shell's root: the permission tables and the start-up order.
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
