# Test registration. Every test carries a label naming its area, so that
# `ctest -L <area>` runs one area.

# In a sanitized build every test (and every process it starts) reports into one folder.
function(lorivan_sanitizer_environment name)
  if(LORIVAN_SANITIZER_ENV)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ${LORIVAN_SANITIZER_ENV})
  endif()
endfunction()

# lorivan_gtest(NAME LABEL area SOURCES ... [LIBS ...] [TIMEOUT s] [RUN_SERIAL] [ENV k=v ...])
# One CTest test per GoogleTest executable, so that fixtures that start real
# processes (Chromium, the store, the substitute server) start them once.
function(lorivan_gtest name)
  cmake_parse_arguments(T "RUN_SERIAL" "LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "lorivan_gtest(${name}) needs a LABEL")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock
                        Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
                       ENVIRONMENT "LORIVAN_SOURCE_DIR=${CMAKE_SOURCE_DIR};LORIVAN_BIN_DIR=${CMAKE_BINARY_DIR}/bin;${T_ENV}")
  lorivan_sanitizer_environment(${name})
  if(T_RUN_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# lorivan_node_test(NAME LABEL area SCRIPT file.test.mjs [TIMEOUT s] [ENV k=v ...])
# Browser and script tests run with Node's own test runner (Playwright drives Chromium).
function(lorivan_node_test name)
  cmake_parse_arguments(T "RUN_SERIAL" "LABEL;SCRIPT;TIMEOUT" "ENV;DEPENDS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND node --test --test-reporter=tap ${T_SCRIPT}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  # The extra label "node" lets a run pick the C++ tests alone (ctest -LE node).
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL};node" TIMEOUT ${T_TIMEOUT}
                       ENVIRONMENT "LORIVAN_SOURCE_DIR=${CMAKE_SOURCE_DIR};LORIVAN_BIN_DIR=${CMAKE_BINARY_DIR}/bin;${T_ENV}")
  lorivan_sanitizer_environment(${name})
  if(T_RUN_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# lorivan_benchmark(NAME SOURCES ... [LIBS ...]): built with everything, run by hand
# (scripts/bench.sh); never part of the test run.
function(lorivan_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
