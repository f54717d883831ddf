# lumora_test(<name> SOURCES <files...> LIBS <libs...>)
# One GoogleTest executable; each test case becomes its own ctest entry.
function(lumora_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "LUMORA_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()
