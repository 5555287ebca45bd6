# The fake web service: a library for in-process tests and a program for end-to-end tests.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(FAKE_SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_package(nlohmann_json REQUIRED)

set(_fake_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(ravlin_fake_service STATIC ${_fake_dir}/service.cc ${_fake_dir}/faults.cc
  ${_fake_dir}/auth_routes.cc ${_fake_dir}/upload_routes.cc ${_fake_dir}/control_routes.cc)
target_include_directories(ravlin_fake_service PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ravlin_fake_service PUBLIC PkgConfig::HTTPLIB nlohmann_json::nlohmann_json
  Threads::Threads PRIVATE PkgConfig::FAKE_SODIUM)

add_executable(fake_service ${CMAKE_CURRENT_LIST_DIR}/fake_service_main.cc)
target_link_libraries(fake_service PRIVATE ravlin_fake_service)

# The program as a child of a test (needs the test support).
if(BUILD_TESTING)
  add_library(ravlin_fake_service_process STATIC ${_fake_dir}/fake_service_process.cc)
  target_link_libraries(ravlin_fake_service_process PUBLIC ravlin_test_support
    PRIVATE PkgConfig::HTTPLIB)
endif()

ravlin_add_gtest(fake_service_test LABELS groundwork commands
  SOURCES ${_fake_dir}/fake_service_test.cc
  LIBS ravlin_fake_service ravlin_fake_service_process ravlin_net)
if(TARGET fake_service_test)
  target_compile_definitions(fake_service_test PRIVATE
    RAVLIN_FAKE_SERVICE="$<TARGET_FILE:fake_service>")
  add_dependencies(fake_service_test fake_service)
endif()
