# Unit tests of the shell's pure parts.
ravlin_add_gtest(shell_core_test LABELS shell hardening
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/permissions_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/startup_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/assets/asset_table_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/media/asset_scope_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/media/http_range_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/media/media_server_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/transport/transport_test.cc
  LIBS ravlin_shell_core
  TIMEOUT 60)
target_compile_definitions(shell_core_test PRIVATE
  RAVLIN_ASSET_MANIFEST="${CMAKE_CURRENT_BINARY_DIR}/generated/assets.manifest"
  RAVLIN_FRONTEND_DIR="${RAVLIN_FRONTEND_DIR}"
  RAVLIN_ICON_DIR="${CMAKE_CURRENT_SOURCE_DIR}/icons"
  RAVLIN_ASSET_GEN="$<TARGET_FILE:ravlin-asset-gen>")

# What a local client or a same-user process may do to the media server and its file opens.
ravlin_add_gtest(shell_hardening_test LABELS shell hardening
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/media/media_server_limits_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/media/asset_scope_open_test.cc
  LIBS ravlin_shell_core
  TIMEOUT 60)

ravlin_add_gtest(shell_link_click_test LABELS shell tidy
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_click_test.cc
  LIBS ravlin_permissions
  TIMEOUT 30)

ravlin_add_gtest(shell_core_commands_test LABELS shell tidy
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport/core_commands_test.cc
  LIBS ravlin_shell_core
  TIMEOUT 30)

# The app:// scheme's answers over the embedded table.
ravlin_add_gtest(shell_app_scheme_test LABELS shell tidy
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/assets/app_request_test.cc
  LIBS ravlin_shell_core
  TIMEOUT 30)
