# Sign-in state and auth.json, data protection and the auth client (the token upkeep of AppState
# is in the core, app/token_upkeep.cc).
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(ravlin_account PUBLIC PkgConfig::SODIUM PkgConfig::LIBSECRET)

ravlin_add_gtest(auth_state_test LABELS core
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/auth_state_test.cc
  LIBS ravlin_account
  CASE_LABELS finished:UserProtectorTest.ADamagedKeyFileIsSetAsideAndANewKeyMadeAtTheNextSeal)
ravlin_add_gtest(auth_client_test LABELS uploads tidy
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/auth_client_test.cc
  LIBS ravlin_account ravlin_fake_service
  CASE_LABELS hardening-2:AuthClientTest.MachineSessionIdsArePathSegments)
