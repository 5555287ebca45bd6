# The session store, chunk joining, the upload service client and the upload worker.
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
target_link_libraries(ravlin_upload PUBLIC PkgConfig::SQLITE3)

# The rest are tests, their helper program and the benchmark.
if(NOT BUILD_TESTING)
  return()
endif()

set(_upload_dir ${CMAKE_CURRENT_LIST_DIR})

ravlin_add_gtest(upload_queue_test LABELS core hardening
  SOURCES ${_upload_dir}/queue_test.cc
  LIBS ravlin_upload)

ravlin_add_gtest(concat_test LABELS uploads whole
  SOURCES ${_upload_dir}/concat_test.cc
  LIBS ravlin_upload
  CASE_LABELS finished:ConcatTest.ChunksCutMidFrameJoinUpToTheirLastWholeFrame
    kept-3:ConcatTest.AJoinThatTakesUpNoFrameIsNoAudioAndLeavesNoSessionFile)

# Both cases encode and decode minutes of audio (over 10 s each on a busy machine).
ravlin_add_gtest(seamless_join_test LABELS uploads whole slow tidy
  SOURCES ${_upload_dir}/seamless_join_test.cc
  LIBS ravlin_upload
  TIMEOUT 300
  CASE_LABELS kept-2:SeamlessJoin.AFailedWriteAndADropAreExactlyTheLostStretchesOfTheLedger
    kept-3:SeamlessJoin.EveryRecordIsInStepWithTheFilesAndTheLedger)

ravlin_add_gtest(upload_api_test LABELS uploads tidy
  SOURCES ${_upload_dir}/api_test.cc
  LIBS ravlin_upload ravlin_fake_service)

ravlin_add_gtest(upload_worker_test LABELS uploads groundwork tidy
  SOURCES ${_upload_dir}/worker_test.cc
  LIBS ravlin_upload ravlin_fake_service
  CASE_LABELS kept-2:WorkerTest.ALedgerThatIsNoRegularFileIsPassedOver)

add_executable(upload_worker_child ${_upload_dir}/testing/worker_child_main.cc)
target_link_libraries(upload_worker_child PRIVATE ravlin_upload)
ravlin_add_gtest(upload_crash_test LABELS uploads
  SOURCES ${_upload_dir}/crash_test.cc
  LIBS ravlin_upload ravlin_fake_service)
target_compile_definitions(upload_crash_test PRIVATE
  UPLOAD_WORKER_CHILD="$<TARGET_FILE:upload_worker_child>")
add_dependencies(upload_crash_test upload_worker_child)

if(RAVLIN_BENCHMARKS)
  add_executable(upload_bench ${_upload_dir}/upload_bench.cc)
  target_link_libraries(upload_bench PRIVATE ravlin_upload ravlin_test_support)
  target_compile_definitions(upload_bench PRIVATE FAKE_SERVICE_PROGRAM="$<TARGET_FILE:fake_service>")
  add_dependencies(upload_bench fake_service)
endif()

ravlin_add_gtest(upload_queue_listing_test LABELS groundwork
  SOURCES ${_upload_dir}/queue_listing_test.cc
  LIBS ravlin_upload)

ravlin_add_gtest(upload_file_test LABELS groundwork tidy
  SOURCES ${_upload_dir}/upload_file_test.cc
  LIBS ravlin_upload ravlin_fake_service)

ravlin_add_gtest(session_summary_test LABELS uploads tidy
  SOURCES ${_upload_dir}/session_summary_test.cc
  LIBS ravlin_upload)
