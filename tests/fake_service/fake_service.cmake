# The fake web service: a library for in-process tests and a program for end-to-end tests.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(nlohmann_json REQUIRED)

set(_fake_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(ravlin_fake_service STATIC ${_fake_dir}/service.cc ${_fake_dir}/faults.cc
  ${_fake_dir}/auth_routes.cc ${_fake_dir}/upload_routes.cc ${_fake_dir}/control_routes.cc)
target_include_directories(ravlin_fake_service PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ravlin_fake_service PUBLIC PkgConfig::HTTPLIB nlohmann_json::nlohmann_json
  Threads::Threads)

add_executable(fake_service ${CMAKE_CURRENT_LIST_DIR}/fake_service_main.cc)
target_link_libraries(fake_service PRIVATE ravlin_fake_service)

ravlin_add_gtest(fake_service_test LABELS groundwork
  SOURCES ${_fake_dir}/fake_service_test.cc
  LIBS ravlin_fake_service ravlin_app)
