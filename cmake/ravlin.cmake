# Shared build settings and the test helper used by every area.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)

add_compile_options(-Wall -Wextra)

if(RAVLIN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(RAVLIN_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# ravlin_add_gtest(<name> LABELS <label>... SOURCES <file>... [LIBS <lib>...] [TIMEOUT <s>])
# Builds one GoogleTest program and registers every case separately under the labels.
function(ravlin_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS;SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ${ARG_PROPERTIES})
endfunction()

# ravlin_glob_library(<target> <dir> [EXCLUDE <regex>...])
# A static library of every .cc below <dir>, except tests (*_test.cc), benchmarks (*_bench.cc),
# programs (*_main.cc) and the excluded paths; then includes every *.cmake file below <dir>, where
# each unit adds its link libraries, tests and programs.
function(ravlin_glob_library target dir)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*.cc")
  list(FILTER sources EXCLUDE REGEX "(_test|_bench|_main)\\.cc$")
  foreach(pattern ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ravlin_common)
endfunction()

macro(ravlin_include_units dir)
  file(GLOB_RECURSE _units CONFIGURE_DEPENDS "${dir}/*.cmake")
  list(SORT _units)
  foreach(_unit ${_units})
    include(${_unit})
  endforeach()
endmacro()
