# Recorder core: the error type, state, settings and the recording lifecycle.
ravlin_add_gtest(app_error_test LABELS foundation
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_error_test.cc
  LIBS ravlin_app_error)
ravlin_add_gtest(settings_test LABELS core tidy
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cc
  LIBS ravlin_core)
ravlin_add_gtest(app_state_test LABELS core groundwork tidy
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/state_test.cc
  LIBS ravlin_core
  CASE_LABELS hardening-2:AppStateTest.StateFilesThatAreNoSmallRegularFilesAreRefusedAndKept)
ravlin_add_gtest(service_origin_test LABELS hardening tidy
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_origin_test.cc
  LIBS ravlin_core)
ravlin_add_gtest(sign_in_request_test LABELS core hardening-2
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sign_in_request_test.cc
  LIBS ravlin_core ravlin_fake_service)
ravlin_add_gtest(token_upkeep_test LABELS uploads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/token_upkeep_test.cc
  LIBS ravlin_core ravlin_fake_service)
ravlin_add_gtest(secret_service_test LABELS groundwork
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/secret_service_test.cc
  LIBS ravlin_core
  TIMEOUT 60)
ravlin_add_gtest(recording_e2e_test LABELS core whole tidy
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording_e2e_test.cc
  LIBS ravlin_core
  CASE_LABELS slow:RecordingEndToEnd.LedgerMatchesTheAudioAfterHundredChunks)

if(RAVLIN_BENCHMARKS)
  add_executable(core_bench ${CMAKE_CURRENT_LIST_DIR}/core_bench.cc)
  target_link_libraries(core_bench PRIVATE ravlin_core ravlin_test_support)
endif()
ravlin_add_gtest(recording_lifecycle_test LABELS groundwork whole tidy
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording_lifecycle_test.cc
  LIBS ravlin_core ravlin_fake_service
  CASE_LABELS tidy:LifecycleTest.EveryWayOutOfTheStop
    tidy:LifecycleTest.AStartWhoseSessionRecordIsRefusedStillRecordsAndStops
    tidy:LifecycleTest.AStopWhoseJoinTakesUpNoFrameIsASessionWithoutAudio
    kept-3:LifecycleTest.AStopWhoseJoinTakesUpNoFrameIsASessionWithoutAudio)
ravlin_add_gtest(recovery_test LABELS core whole tidy
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/recovery_test.cc
  LIBS ravlin_core ravlin_fake_service
  CASE_LABELS finished:RecoveryTest.AStopCutOffAtAnyStepIsFinishedOnceAtTheNextStart
    finished:RecoveryTest.StoppedSessionsAreNotFinishedWhileAJobRecordIsUnreadable
    finished:RecoveryTest.StopsWhoseJoinRunsOutOfSpaceLeaveNoSessionFile
    kept-2:RecoveryTest.ANotebookWithoutItsLastChunkRecordsStillGivesALedgerWithItsClock
    kept-2:RecoveryTest.ANotebookOrLedgerThatIsNoSmallRegularFileIsRefusedAtOnce
    kept-2:RecoveryTest.ASessionWithoutAudioIsRemovedFromTheList
    kept-3:RecoveryTest.ASessionWhoseChunksCannotBeListedIsKeptForTheNextStart
    kept-3:RecoveryTest.AChunkFileWithoutAnMp3FrameIsNoAudio)
ravlin_add_gtest(damaged_key_test LABELS core finished
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/damaged_key_test.cc
  LIBS ravlin_core ravlin_fake_service)
