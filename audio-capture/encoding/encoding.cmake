# MP3 encoding (LAME), the WAV chunk writer, the encoding thread and the MP3 probe.
# LAME through its pkg-config file (Debian's libmp3lame-dev ships lame.pc); only mp3.cc includes it.
pkg_check_modules(LAME IMPORTED_TARGET lame)
if(NOT LAME_FOUND)
  message(FATAL_ERROR "LAME (lame.pc, libmp3lame) not found: install libmp3lame-dev")
endif()
target_link_libraries(ravlin_capture PRIVATE PkgConfig::LAME)

ravlin_add_gtest(mp3_probe_test LABELS encoding
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mp3_probe_test.cc
  LIBS ravlin_capture)

ravlin_add_gtest(mp3_test LABELS encoding tidy
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mp3_test.cc
  LIBS ravlin_capture)

ravlin_add_gtest(wav_writer_test LABELS encoding tidy
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wav_writer_test.cc
  LIBS ravlin_capture)

ravlin_add_gtest(encoder_thread_test LABELS encoding hardening tidy
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/encoder_thread_test.cc
  LIBS ravlin_capture
  CASE_LABELS
    capture-kept:EncoderThreadTest.TheOpenChunkIsOnDiskAsItsPiecesCome
    capture-kept:EncoderThreadTest.FailedCompletionLeavesTheFileAsWritten
    kept-2:EncoderThreadTest.AChunkWhoseLastPieceNeverComesKeepsItsFrames
    kept-2:EncoderThreadTest.AFailedAppendMidChunkLosesOnlyTheRefusedPieces
    kept-2:EncoderThreadTest.DroppedFramesAreALostStretchOfTheirOwn
    kept-3:EncoderThreadTest.WritesReportsAndDecodes
    kept-3:EncoderThreadTest.AFailedAppendMidChunkLosesOnlyTheRefusedPieces
    kept-3:EncoderThreadTest.AFailedSyncIsAFailedWrite)

# End to end: a recording on a private PulseAudio daemon into chunk files.
if(RAVLIN_ENABLE_PULSE)
  ravlin_add_gtest(recording_pulse_test LABELS capture pulse slow tidy
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording_pulse_test.cc
    LIBS ravlin_capture ravlin_test_pulse
    TIMEOUT 120
    PROPERTIES RUN_SERIAL TRUE)
endif()

if(RAVLIN_BENCHMARKS)
  add_executable(encoding_bench ${CMAKE_CURRENT_LIST_DIR}/encoding_bench.cc)
  target_link_libraries(encoding_bench PRIVATE ravlin_capture ravlin_test_support)
  add_executable(pipeline_bench ${CMAKE_CURRENT_LIST_DIR}/pipeline_bench.cc)
  target_link_libraries(pipeline_bench PRIVATE ravlin_capture ravlin_test_support)
endif()
