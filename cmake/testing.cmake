# Helpers for the test trees of every module.
#
# Tests start what they need as CTest fixtures; each fixture keeps its state
# (address, credentials, process id) in a folder under QB_TEST_STATE, which
# every test gets in its environment.
include(GoogleTest)

set(QB_TEST_STATE ${CMAKE_BINARY_DIR}/test-state)
set(QB_SOURCE_ADDRESS_DIR ${CMAKE_BINARY_DIR}/testing)
set(QB_TEST_ENV
    "QB_TEST_STATE=${QB_TEST_STATE}"
    "QB_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    "QB_BINARY_DIR=${CMAKE_BINARY_DIR}"
    "QB_PYTHON=${QB_PYTHON}"
    "QB_SOURCE_ADDRESS_LIB=${QB_SOURCE_ADDRESS_DIR}/qbtest-source-address.so")

# qb_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [FIXTURES <names...>]
#              [TIMEOUT <seconds>] [SERIAL])
# Builds one GoogleTest program and registers each of its cases with CTest.
# FIXTURES names one fixture from testing/CMakeLists.txt (moto or moto_auth).
function(qb_add_gtest name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;LIBS;FIXTURES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qbtest GTest::gtest GTest::gtest_main GTest::gmock)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # Test programs know the folders of QB_TEST_ENV from qbtest's built-in
  # defaults: list-valued properties do not survive test discovery.
  set(_props TIMEOUT ${T_TIMEOUT})
  if(T_FIXTURES)
    list(APPEND _props FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
  if(T_SERIAL)
    list(APPEND _props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
endfunction()

# qb_add_script_test(<name> COMMAND <cmd...> [FIXTURES <names...>] [TIMEOUT <s>])
# Registers a test that runs a command (a Python or shell test of whole programs).
function(qb_add_script_test name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "COMMAND;FIXTURES" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${QB_TEST_ENV}" TIMEOUT ${T_TIMEOUT})
  if(T_FIXTURES)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
  if(T_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# Includes every *.cmake file of a folder, so that each area of a module's
# tests keeps its own list of test programs.
macro(qb_include_parts dir)
  file(GLOB _qb_parts CONFIGURE_DEPENDS ${dir}/*.cmake)
  list(SORT _qb_parts)
  foreach(_qb_part ${_qb_parts})
    include(${_qb_part})
  endforeach()
endmacro()
