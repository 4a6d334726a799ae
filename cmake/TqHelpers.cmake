# Helpers shared by every CMakeLists.txt of the tree.
#
#   tq_library(<name> SOURCES <files...> [DEPS <targets...>])
#     A static library rooted at src/ for includes ("base/chan.h"). Only the
#     targets named in DEPS are linked; an undeclared dependency does not link.
#
#   tq_test(<file_test.cc> DEPS <targets...> [ENV <VAR=value...>])
#     One test executable per test file, registered as its own CTest entry
#     named after the directory and the file ("base.chan", "tools.vtsim.vtsim").
#
#   tq_bench(<name> SOURCES <files...> DEPS <targets...>)
#     A Google Benchmark program under bench/.

set(TQ_SRC_ROOT ${PROJECT_SOURCE_DIR}/src)

function(tq_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${TQ_SRC_ROOT})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

function(tq_test file)
  cmake_parse_arguments(ARG "" "" "DEPS;ENV" ${ARGN})
  get_filename_component(stem ${file} NAME_WE)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "^src/" "" rel "${rel}")
  string(REPLACE "/" "." group "${rel}")
  string(REGEX REPLACE "_test$" "" short ${stem})
  string(REPLACE "/" "_" target "${rel}_${stem}")
  string(REPLACE "-" "_" target "${target}")
  add_executable(${target} ${file})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${group}.${short} COMMAND ${target})
  set_tests_properties(${group}.${short} PROPERTIES TIMEOUT 300)
  if(ARG_ENV)
    set_tests_properties(${group}.${short} PROPERTIES ENVIRONMENT "${ARG_ENV}")
  endif()
endfunction()

function(tq_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
endfunction()
