# Resampling (libsoxr), channel layouts and noise suppression (webrtc-audio-processing).
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(WEBRTC_APM REQUIRED IMPORTED_TARGET webrtc-audio-processing)
target_link_libraries(ravlin_capture PRIVATE PkgConfig::SOXR PkgConfig::WEBRTC_APM)

ravlin_add_gtest(processing_test LABELS capture
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/resampler_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/channel_layout_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/denoiser_test.cc
  LIBS ravlin_capture)
