# The headless driver end to end on a private PulseAudio daemon and the fake web service.
ravlin_add_gtest(headless_driver_e2e_test LABELS commands whole pulse slow
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/headless_driver_test.cc
  LIBS ravlin_app ravlin_fake_service_process ravlin_test_pulse
  TIMEOUT 300)
ravlin_use_programs(headless_driver_e2e_test
  RAVLIN_HEADLESS_DRIVER ravlin-recorder-headless
  RAVLIN_FAKE_SERVICE fake_service)

# The driver's standard output and standard error, without a sound server.
ravlin_add_gtest(headless_driver_output_test LABELS commands hardening
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/driver_output_test.cc
  LIBS ravlin_app
  TIMEOUT 90
  CASE_LABELS hardening-2:HeadlessDriverOutput.RefusesOverlongLinesAndEchoesIdsAsSent)
ravlin_use_programs(headless_driver_output_test
  RAVLIN_HEADLESS_DRIVER ravlin-recorder-headless)

# The driver ended by SIGTERM, SIGINT or SIGHUP during a recording on a private PulseAudio daemon.
ravlin_add_gtest(headless_driver_signal_test LABELS commands whole pulse slow
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/driver_signal_test.cc
  LIBS ravlin_app ravlin_test_pulse
  TIMEOUT 120)
ravlin_use_programs(headless_driver_signal_test
  RAVLIN_HEADLESS_DRIVER ravlin-recorder-headless)

# The driver ended at each step of its stop by a preloaded shim, then started again. The shim is
# built without sanitizers: it is loaded before their runtime.
add_library(stop_kill_shim MODULE ${CMAKE_CURRENT_LIST_DIR}/stop_kill_shim.cc)
target_compile_options(stop_kill_shim PRIVATE -fno-sanitize=all)
target_link_options(stop_kill_shim PRIVATE -fno-sanitize=all)
target_link_libraries(stop_kill_shim PRIVATE ${CMAKE_DL_LIBS})
ravlin_add_gtest(stop_kill_test LABELS commands finished pulse slow
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stop_kill_test.cc
  LIBS ravlin_app ravlin_fake_service_process ravlin_test_pulse
  TIMEOUT 180)
ravlin_use_programs(stop_kill_test
  RAVLIN_HEADLESS_DRIVER ravlin-recorder-headless
  RAVLIN_FAKE_SERVICE fake_service
  RAVLIN_STOP_KILL_SHIM stop_kill_shim)

# A kill -9 of the driver 40 s into a 150-s chunk: the next start uploads the audio up to the kill,
# with its ledger.
ravlin_add_gtest(headless_driver_kill_test LABELS capture-kept pulse slow
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kill_kept_test.cc
  LIBS ravlin_app ravlin_fake_service_process ravlin_test_pulse
  TIMEOUT 240
  CASE_LABELS kept-2:HeadlessDriverKill.AKill40SecondsIntoAChunkKeepsItsAudio)
ravlin_use_programs(headless_driver_kill_test
  RAVLIN_HEADLESS_DRIVER ravlin-recorder-headless
  RAVLIN_FAKE_SERVICE fake_service)

# Recordings that end without audio (a kill before the first chunk file, a stopped sound server):
# no session is left listed as uploading.
ravlin_add_gtest(headless_driver_no_audio_test LABELS commands kept-2 pulse
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/no_audio_test.cc
  LIBS ravlin_app ravlin_test_pulse
  TIMEOUT 180)
ravlin_use_programs(headless_driver_no_audio_test
  RAVLIN_HEADLESS_DRIVER ravlin-recorder-headless)

# A disk that fills (ENOSPC) or stalls (fdatasync) for a few seconds in the middle of a 150-s
# chunk, through the same shim: the stop, the file, the upload and the ledger.
ravlin_add_gtest(headless_driver_disk_fault_test LABELS kept-2 pulse slow
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/disk_fault_test.cc
  LIBS ravlin_app ravlin_fake_service_process ravlin_test_pulse
  TIMEOUT 180)
ravlin_use_programs(headless_driver_disk_fault_test
  RAVLIN_HEADLESS_DRIVER ravlin-recorder-headless
  RAVLIN_FAKE_SERVICE fake_service
  RAVLIN_STOP_KILL_SHIM stop_kill_shim)

# A chunks/ folder that cannot be listed (EIO through the same shim) at the stop, or at the start
# after a kill: the session is kept, and the next start uploads it once.
ravlin_add_gtest(headless_driver_listing_test LABELS commands kept-3 pulse slow
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/listing_fault_test.cc
  LIBS ravlin_app ravlin_fake_service_process ravlin_test_pulse
  TIMEOUT 180)
ravlin_use_programs(headless_driver_listing_test
  RAVLIN_HEADLESS_DRIVER ravlin-recorder-headless
  RAVLIN_FAKE_SERVICE fake_service
  RAVLIN_STOP_KILL_SHIM stop_kill_shim)
