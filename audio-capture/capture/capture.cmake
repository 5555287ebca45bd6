# Capture handle, session loop, chunker and sample rings.
ravlin_add_gtest(capture_session_test LABELS capture tidy tidy-2
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/capture_session_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/chunker_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/sample_ring_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/audio_capture_test.cc
  LIBS ravlin_capture
  CASE_LABELS capture-kept:CaptureSession.QuickPauseResumePairsAreTakenInOneTurn
    kept-2:CaptureSession.LevelsHoldWhileTheirSourceDeliversNothingInAPass
    kept-2:CaptureSession.LevelOfALostOrPausedSourceFallsToZeroAtOnce
    capture-kept:CaptureSession.BurstyMicrophoneLeavesNoHolesInTheSystemAudio
    kept-2:CaptureSession.TheEncoderQueueHoldsTwoMinutesOfPieces
    kept-2:CaptureSession.ABackedUpQueueDropsOnlyThePiecesThatDoNotFit
    kept-3:CaptureSession.ABackedUpQueueDropsOnlyThePiecesThatDoNotFit
    capture-kept:Chunker.HandsChunksOnInPiecesOfASecond
    capture-kept:Chunker.FlushAfterAWholeSecondGivesAnEmptyLastPiece)

if(RAVLIN_ENABLE_PULSE)
  ravlin_add_gtest(capture_pulse_test LABELS capture pulse
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_pulse_test.cc
    LIBS ravlin_capture ravlin_test_pulse
    TIMEOUT 90)
endif()

ravlin_add_gtest(capture_scripted_test LABELS capture tidy tidy-2
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_scripted_test.cc
  LIBS ravlin_capture)

if(RAVLIN_BENCHMARKS)
  add_executable(capture_loop_bench ${CMAKE_CURRENT_LIST_DIR}/capture_loop_bench.cc)
  target_link_libraries(capture_loop_bench PRIVATE ravlin_capture)
endif()

ravlin_add_gtest(capture_groundwork_test LABELS capture groundwork
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/microphone_choice_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/timeline_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/system_audio_health_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/capture_session_log_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/audio_capture_lifecycle_test.cc
  LIBS ravlin_capture
  CASE_LABELS capture-kept:TimelineMarker.MarksSourceChangesInsideRunningSegments
    tidy-2:SessionLogTest.RingOverflowAndFirstDataAreLoggedByTheLoop
    tidy-2:SessionLogTest.WatchdogWarnsOnceOnTheLoopsClockWhenSystemAudioStaysAway
    tidy-2:SessionLogTest.DroppedSystemCarryOverIsLoggedOncePerRecording
    tidy-2:SessionLogTest.NoiseSuppressorThatCannotStartOrFailsIsLoggedOnce)
