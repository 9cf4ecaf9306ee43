# Shared CMake helpers.

# Adds every direct subfolder of DIR that holds a CMakeLists.txt, in name order.
function(qv_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir}
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# qv_library(NAME qv_x SOURCES a.cpp ... LIBS ...): a module library whose public headers live in
# src/ (included as "x/x.h").
function(qv_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${A_NAME} PUBLIC ${A_LIBS})
endfunction()

# qv_test(NAME test_x LABEL unit|integration|ui SOURCES ... LIBS ... [TIMEOUT s] [SERIAL]
#         [ALONE Suite.Case ...] [ENV VAR=value ...])
# One GoogleTest program registered as one CTest test. Integration and UI tests are skipped in the
# sanitizer builds. SERIAL keeps the test from running beside others; ALONE does so for the cases
# named only, registered as a second CTest test "<name>_alone" (the first runs the rest).
function(qv_test)
  cmake_parse_arguments(A "SERIAL" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS;ENV;ALONE" ${ARGN})
  if(QV_UNIT_ONLY AND NOT A_LABEL STREQUAL "unit")
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(QV_TSAN)
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * 5")  # ThreadSanitizer runs code 5 to 15 times slower
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(tests ${A_NAME})
  if(A_ALONE)
    list(JOIN A_ALONE ":" alone)
    add_test(NAME ${A_NAME} COMMAND ${A_NAME} --gtest_color=no --gtest_filter=-${alone})
    add_test(NAME ${A_NAME}_alone COMMAND ${A_NAME} --gtest_color=no --gtest_filter=${alone})
    list(APPEND tests ${A_NAME}_alone)
  else()
    add_test(NAME ${A_NAME} COMMAND ${A_NAME} --gtest_color=no)
  endif()
  set_tests_properties(${tests} PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR};QV_BUILD_DIR=${PROJECT_BINARY_DIR};${A_ENV}")
  if(A_SERIAL)
    set_tests_properties(${A_NAME} PROPERTIES RUN_SERIAL TRUE)
  endif()
  if(A_ALONE)
    set_tests_properties(${A_NAME}_alone PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# qv_bench(NAME bench_x SOURCES ... LIBS ...): a Google Benchmark program (not run by the tests).
function(qv_bench)
  cmake_parse_arguments(A "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
