# Resampling (libsoxr), channel layouts, noise suppression (webrtc-audio-processing) and the mix.
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(WEBRTC_APM REQUIRED IMPORTED_TARGET webrtc-audio-processing)
target_link_libraries(ravlin_capture PRIVATE PkgConfig::SOXR PkgConfig::WEBRTC_APM)

ravlin_add_gtest(processing_test LABELS capture tidy
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/resampler_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/channel_layout_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/denoiser_test.cc
  LIBS ravlin_capture)
ravlin_add_gtest(processing_mix_test LABELS capture groundwork
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mix_test.cc
  LIBS ravlin_capture)
ravlin_add_gtest(processing_jitter_test LABELS capture capture-kept
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/jitter_buffer_test.cc
  LIBS ravlin_capture)
