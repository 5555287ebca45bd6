# The media server: the asset scope, byte ranges and the loopback server.
ravlin_add_gtest(shell_media_test LABELS shell hardening
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/asset_scope_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/http_range_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/media_server_test.cc
  LIBS ravlin_shell_core
  CASE_LABELS
    hardening-2:AssetScopeRootsTest.RootsAreFixedWhenTheScopeIsMadeAndASymlinkRootServesNothing
  TIMEOUT 60)

# What a local client or a same-user process may do to the media server and its file opens.
ravlin_add_gtest(shell_hardening_test LABELS shell hardening
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/media_server_limits_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/asset_scope_open_test.cc
  LIBS ravlin_shell_core
  CASE_LABELS
    hardening-2:MediaServerLimitsTest.ClosesAConnectionAfterAHundredAnswers
    hardening-2:MediaServerLimitsTest.AnswersMediaWhileSixteenClientsPipelineRequestsAndReadNothing
  TIMEOUT 60)
