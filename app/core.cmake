# Recorder core: state, settings, sign-in file, data protection, notebook and ledger, and the
# session store.
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(ravlin_app PUBLIC PkgConfig::SQLITE3 PkgConfig::SODIUM PkgConfig::LIBSECRET)

ravlin_add_gtest(upload_queue_test LABELS core
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/upload/queue_test.cc
  LIBS ravlin_app)
ravlin_add_gtest(auth_state_test LABELS core
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/auth_state_test.cc
  LIBS ravlin_app)
ravlin_add_gtest(watch_test LABELS core
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/watch_test.cc
  LIBS ravlin_app)
ravlin_add_gtest(settings_test LABELS core
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cc
  LIBS ravlin_app)
ravlin_add_gtest(capture_notebook_test LABELS core
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_notebook_test.cc
  LIBS ravlin_app)
ravlin_add_gtest(capture_ledger_test LABELS core
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_ledger_test.cc
  LIBS ravlin_app)
ravlin_add_gtest(app_state_test LABELS core
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/state_test.cc
  LIBS ravlin_app)
ravlin_add_gtest(recording_e2e_test LABELS core
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording_e2e_test.cc
  LIBS ravlin_app)

if(RAVLIN_BENCHMARKS)
  add_executable(core_bench ${CMAKE_CURRENT_LIST_DIR}/core_bench.cc)
  target_link_libraries(core_bench PRIVATE ravlin_app)
endif()
