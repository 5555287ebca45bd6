# The page transport: router, outbox, event hub, page script and the framework's neutral commands.
ravlin_add_gtest(shell_transport_test LABELS shell hardening
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_test.cc
  LIBS ravlin_shell_core
  TIMEOUT 60
  CASE_LABELS newcomer:PageScriptTest.TheServiceOriginIsAStringOrEmpty)

ravlin_add_gtest(shell_core_commands_test LABELS shell tidy
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_commands_test.cc
  LIBS ravlin_shell_core
  TIMEOUT 30)
