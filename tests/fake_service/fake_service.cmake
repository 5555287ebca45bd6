# The fake web service: a library for in-process tests and a program for end-to-end tests.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(nlohmann_json REQUIRED)

add_library(ravlin_fake_service STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_service.cc)
target_include_directories(ravlin_fake_service PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ravlin_fake_service PUBLIC PkgConfig::HTTPLIB nlohmann_json::nlohmann_json
  Threads::Threads)

add_executable(fake_service ${CMAKE_CURRENT_LIST_DIR}/fake_service_main.cc)
target_link_libraries(fake_service PRIVATE ravlin_fake_service)
