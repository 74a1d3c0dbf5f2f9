# Build helpers shared by every folder: warnings on our own code, libraries,
# programs, GoogleTest executables and benchmarks.

set(VXDAQ_WARNINGS -Wall -Wextra -Werror -Wformat=2 -Wshadow -Wno-missing-field-initializers)

# vxdaq_library(name SOURCES... [DEPS libs...])
function(vxdaq_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  # Position-independent, so that the Python module can link them too.
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VXDAQ_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# vxdaq_program(name SOURCES... [DEPS libs...])  -> build/bin/name
function(vxdaq_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VXDAQ_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
endfunction()

# vxdaq_test(name SOURCES... [DEPS libs...] [LABELS labels...])
# Label "threaded" puts a suite into CI's ThreadSanitizer run.
# Every test case runs as its own process with a private VXDAQ_SHM_DIR
# (see testkit/), so ctest -j never lets two cases share a variable.
function(vxdaq_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VXDAQ_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} vxdaq_testkit GTest::gtest Threads::Threads)
  # An empty LABELS value would swallow the next property name, so LABELS
  # goes last and only when given.
  set(test_properties TIMEOUT 120 ENVIRONMENT "VXDAQ_BIN=${CMAKE_BINARY_DIR}/bin")
  if(ARG_LABELS)
    list(APPEND test_properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                       PROPERTIES ${test_properties})
endfunction()

# vxdaq_bench(name SOURCES... [DEPS libs...])  -> built only when Google Benchmark is present
function(vxdaq_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VXDAQ_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY VXDAQ_BENCHES ${name})
endfunction()

# vxdaq_tests_per_source(prefix DEPS libs...): one test program per *_test.cpp
# of the calling folder, named <prefix><file>; *_threaded_test.cpp also joins
# CI's ThreadSanitizer run. New tests then need no CMake edit.
function(vxdaq_tests_per_source prefix)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(source ${sources})
    get_filename_component(name ${source} NAME_WE)
    set(labels "")
    if(name MATCHES "_threaded_test$")
      set(labels LABELS threaded)
    endif()
    vxdaq_test(${prefix}${name} SOURCES ${source} DEPS ${ARG_DEPS} ${labels})
  endforeach()
endfunction()

# Each folder includes only from the folders below it (cmake/check_layers.sh).
add_test(NAME layering COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/check_layers.sh ${PROJECT_SOURCE_DIR})
