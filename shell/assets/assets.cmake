# The embedded asset table (the generator and the table are set up in shell/CMakeLists.txt).
if(NOT BUILD_TESTING)
  return()
endif()

# The generator runs twice over the page and the icons at Brotli's best: over 10 s.
ravlin_add_gtest(shell_assets_test LABELS shell hardening
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/asset_table_test.cc
  LIBS ravlin_shell_core
  TIMEOUT 60
  CASE_LABELS slow:AssetTableTest.GeneratorIsReproducibleByteForByte)
target_compile_definitions(shell_assets_test PRIVATE
  RAVLIN_ASSET_MANIFEST="${CMAKE_CURRENT_BINARY_DIR}/generated/assets.manifest"
  RAVLIN_FRONTEND_DIR="${RAVLIN_FRONTEND_DIR}"
  RAVLIN_ICON_DIR="${CMAKE_CURRENT_SOURCE_DIR}/icons"
  RAVLIN_ASSET_GEN="$<TARGET_FILE:ravlin-asset-gen>")

# The app:// scheme's answers over the embedded table.
ravlin_add_gtest(shell_app_scheme_test LABELS shell tidy
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_request_test.cc
  LIBS ravlin_shell_core
  TIMEOUT 30)
