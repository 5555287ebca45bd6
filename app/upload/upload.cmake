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

add_executable(upload_worker_child ${_upload_dir}/upload_worker_child_main.cc)
target_link_libraries(upload_worker_child PRIVATE ravlin_app)
ravlin_add_gtest(upload_crash_test LABELS uploads
  SOURCES ${_upload_dir}/crash_test.cc
  LIBS ravlin_app ravlin_fake_service)
target_compile_definitions(upload_crash_test PRIVATE
  UPLOAD_WORKER_CHILD="$<TARGET_FILE:upload_worker_child>")
add_dependencies(upload_crash_test upload_worker_child)

if(RAVLIN_BENCHMARKS)
  add_executable(upload_bench ${_upload_dir}/upload_bench.cc)
  target_link_libraries(upload_bench PRIVATE ravlin_app ravlin_fake_service GTest::gtest)
endif()
