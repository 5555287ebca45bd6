# Shared build settings and the test helper used by every area.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
# Tests (BUILD_TESTING, on by default) need GoogleTest; without them the programs build alone.
if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

add_compile_options(-Wall -Wextra)

if(RAVLIN_SANITIZE)
  # No vptr check: JavaScriptCore (built without RTTI) binds to the executable's copies of the
  # standard library's shared-pointer code, whose vptr check then fails on JavaScriptCore's objects.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
endif()
if(RAVLIN_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
# The sanitizer builds link every test program with the whole back end and its debug information
# (about 180 MB each): compressed, the build folder takes about half the disk. The sanitizers'
# symbolizer and gdb read compressed sections.
if(RAVLIN_SANITIZE OR RAVLIN_TSAN)
  add_compile_options(-gz)
  add_link_options(-gz)
endif()

# ravlin_use_programs(<target> <DEFINITION> <program> [<DEFINITION> <program>]...)
# Gives a test or benchmark the paths of the programs it starts (DEFINITION="<path>") and builds
# them first. Does nothing when the target is not built (tests off).
function(ravlin_use_programs target)
  if(NOT TARGET ${target})
    return()
  endif()
  while(ARGN)
    list(POP_FRONT ARGN definition program)
    target_compile_definitions(${target} PRIVATE ${definition}="$<TARGET_FILE:${program}>")
    add_dependencies(${target} ${program})
  endwhile()
endfunction()

# ravlin_add_gtest(<name> LABELS <label>... SOURCES <file>... [LIBS <lib>...] [TIMEOUT <s>]
#                  [CASE_LABELS <label>:<Suite.Case>...])
# Builds one GoogleTest program, linked with the test-support library (tests/support), and
# registers every case separately under the labels plus the area label: the top folder of the
# first source (common, device, audio-capture, app, shell, tests). Add `pulse` when a case needs a
# sound server, `x11` when it needs a display, `slow` when it takes more than about 10 s.
# CASE_LABELS gives single cases a label on top (`slow:Suite.Case` when only some cases of a
# program are slow).
function(ravlin_add_gtest name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS;SOURCES;LIBS;PROPERTIES;CASE_LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ravlin_test_support GTest::gtest GTest::gmock
    GTest::gtest_main)

  list(GET ARG_SOURCES 0 first)
  get_filename_component(first "${first}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${first}")
  string(REGEX REPLACE "/.*" "" area "${relative}")
  set(labels ${ARG_LABELS} ${area})
  list(REMOVE_DUPLICATES labels)

  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${ARG_PROPERTIES})
  # The labels are set by a file of our own read after the discovered list: a list value given
  # through gtest_discover_tests' PROPERTIES loses every element after the first.
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  set(cases)
  foreach(item ${ARG_CASE_LABELS})
    string(REGEX REPLACE ":.*" "" case_label "${item}")
    string(REGEX REPLACE "^[^:]*:" "" case_name "${item}")
    string(MAKE_C_IDENTIFIER "${case_name}" case_key)
    list(APPEND cases ${case_name})
    list(APPEND case_labels_${case_key} ${case_label})
  endforeach()
  list(REMOVE_DUPLICATES cases)
  set(text "if(${name}_TESTS)\n")
  string(APPEND text "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\n")
  if(cases)
    string(APPEND text "  foreach(discovered \${${name}_TESTS})\n")
    foreach(case_name ${cases})
      string(MAKE_C_IDENTIFIER "${case_name}" case_key)
      set(these ${labels} ${case_labels_${case_key}})
      list(REMOVE_DUPLICATES these)
      string(APPEND text "    if(\"\${discovered}\" STREQUAL \"${case_name}\")\n"
        "      set_tests_properties(\"${case_name}\" PROPERTIES LABELS \"${these}\")\n"
        "    endif()\n")
    endforeach()
    string(APPEND text "  endforeach()\n")
  endif()
  string(APPEND text "endif()\n")
  file(WRITE "${labels_file}" "${text}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()

# ravlin_glob_library(<target> <dir> [NO_RECURSE] [EXCLUDE <regex>...])
# A static library of every .cc below <dir> (with NO_RECURSE: in <dir> itself), except tests
# (*_test.cc), benchmarks (*_bench.cc), programs (*_main.cc) and the excluded paths. The folder's
# *.cmake units (ravlin_include_units) add its link libraries, tests and programs.
function(ravlin_glob_library target dir)
  cmake_parse_arguments(ARG "NO_RECURSE" "" "EXCLUDE" ${ARGN})
  if(ARG_NO_RECURSE)
    file(GLOB sources CONFIGURE_DEPENDS "${dir}/*.cc")
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*.cc")
  endif()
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
