# The HTTP client (libcurl).
find_package(CURL REQUIRED)
target_link_libraries(ravlin_net PUBLIC CURL::libcurl)

ravlin_add_gtest(http_client_test LABELS uploads tidy
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_client_test.cc
  LIBS ravlin_net ravlin_fake_service)

ravlin_add_gtest(loopback_origin_test LABELS hardening tidy
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/loopback_origin_test.cc
  LIBS ravlin_net)
