# Sign-in and upload clients, token upkeep, chunk joining and the upload worker.
find_package(CURL REQUIRED)
target_link_libraries(ravlin_app PUBLIC CURL::libcurl)

set(_upload_dir ${CMAKE_CURRENT_LIST_DIR})

ravlin_add_gtest(http_client_test LABELS uploads
  SOURCES ${_upload_dir}/../http_client_test.cc
  LIBS ravlin_app ravlin_fake_service)

ravlin_add_gtest(auth_client_test LABELS uploads
  SOURCES ${_upload_dir}/../auth_client_test.cc
  LIBS ravlin_app ravlin_fake_service)

ravlin_add_gtest(concat_test LABELS uploads
  SOURCES ${_upload_dir}/concat_test.cc
  LIBS ravlin_app)

ravlin_add_gtest(upload_api_test LABELS uploads
  SOURCES ${_upload_dir}/api_test.cc
  LIBS ravlin_app ravlin_fake_service)

ravlin_add_gtest(token_upkeep_test LABELS uploads
  SOURCES ${_upload_dir}/../token_upkeep_test.cc
  LIBS ravlin_app ravlin_fake_service)

ravlin_add_gtest(upload_worker_test LABELS uploads
  SOURCES ${_upload_dir}/worker_test.cc
  LIBS ravlin_app ravlin_fake_service)
