# lumora_test(<name> SOURCES <files...> LIBS <libs...> [WHOLE_SHARDS <n>])
# One GoogleTest executable; each test case becomes its own ctest entry. The
# program also runs whole, every case in one process, so that state one case
# leaves behind (kernel, board, pools, fakes) shows in the cases after it:
# <name>.whole, or for a long program <name>.whole.0 .. <n-1>, gtest's shards,
# each one process running every n-th case in program order. Long campaigns
# run a few of their runs there (tsup::whole_run).
function(lumora_test name)
  cmake_parse_arguments(T "" "WHOLE_SHARDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  set(env "LUMORA_BUILD_DIR=${CMAKE_BINARY_DIR}")
  # The tools the tests run (python3, mtools, dosfstools, ffmpeg) are
  # Debian's: found in the system directories before any per-user shim (a
  # pyenv shim costs a shell and several processes at every python3 call).
  set(path_mod "PATH=path_list_prepend:/usr/bin:/usr/sbin")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ENVIRONMENT "${env}"
                       ENVIRONMENT_MODIFICATION "${path_mod}")
  # Campaigns (tsup::whole_run) run a few of their runs here: their own
  # entries run the seeded sample.
  set(env "${env};LUMORA_WHOLE_RUN=1")
  if(NOT T_WHOLE_SHARDS OR T_WHOLE_SHARDS LESS_EQUAL 1)
    add_test(NAME ${name}.whole COMMAND ${name})
    set_tests_properties(${name}.whole PROPERTIES ENVIRONMENT "${env}" ENVIRONMENT_MODIFICATION "${path_mod}")
    return()
  endif()
  math(EXPR last "${T_WHOLE_SHARDS} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${name}.whole.${i} COMMAND ${name})
    set_tests_properties(${name}.whole.${i} PROPERTIES ENVIRONMENT
                         "${env};GTEST_TOTAL_SHARDS=${T_WHOLE_SHARDS};GTEST_SHARD_INDEX=${i}"
                         ENVIRONMENT_MODIFICATION "${path_mod}")
  endforeach()
endfunction()
