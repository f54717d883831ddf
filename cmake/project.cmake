# lumora_test(<name> SOURCES <files...> LIBS <libs...> [WHOLE_SHARDS <n>]
#             [NO_WHOLE] [PROCESS_RUNS <suite patterns...>])
# One GoogleTest executable; each test case becomes its own ctest entry. The
# program also runs whole, every case in one process, so that state one case
# leaves behind (kernel, board, pools, fakes) shows in the cases after it:
# <name>.whole, or for a long program <name>.whole.0 .. <n-1>, gtest's shards,
# each one process running every n-th case in program order. The own entries
# of the cases a whole run holds carry the label in_whole_run: `make test`
# (scripts/run_tests.sh) leaves them out, so that it runs each case once, in
# its whole run; `ctest -R NAME` still runs a case alone. NO_WHOLE: a program
# whose cases only drive other processes keeps nothing between them, and its
# whole run would only repeat minutes of live camera time. PROCESS_RUNS: the
# suites (gtest patterns, e.g. Camera*Run) of such cases in a program that has
# others too: the whole run leaves them out; their own entries run them.
# Every entry named in cmake/test_costs.cmake gets its COST, so that ctest
# starts the long ones first even in a fresh clone, which has no timings of
# its own yet (a later run's own timings do not override a COST).
function(lumora_test name)
  cmake_parse_arguments(T "NO_WHOLE" "WHOLE_SHARDS" "SOURCES;LIBS;PROCESS_RUNS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # The sanitizer tree compiles the test programs' own sources unoptimised:
  # they are most of the build's compile time and little of its run time
  # (the firmware and platform they drive keep -O1). The other build types
  # still compile them optimised, with the warnings only the optimiser gives.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Asan>:-O0>)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  set(env "LUMORA_BUILD_DIR=${CMAKE_BINARY_DIR}")
  # The tools the tests run (python3, mtools, dosfstools, ffmpeg) are
  # Debian's: found in the system directories before any per-user shim (a
  # pyenv shim costs a shell and several processes at every python3 call).
  set(path_mod "PATH=path_list_prepend:/usr/bin:/usr/sbin")
  set(props ENVIRONMENT "${env}" ENVIRONMENT_MODIFICATION "${path_mod}")
  if(T_NO_WHOLE)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
  elseif(T_PROCESS_RUNS)
    list(TRANSFORM T_PROCESS_RUNS APPEND ".*")
    list(JOIN T_PROCESS_RUNS ":" process_runs)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "-${process_runs}"
                         PROPERTIES ${props} LABELS in_whole_run)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "${process_runs}"
                         PROPERTIES ${props})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props} LABELS in_whole_run)
  endif()
  # The cases exist only when ctest has listed them: the costs are given by a
  # script ctest runs after this directory's listings (kept last).
  set(apply ${PROJECT_SOURCE_DIR}/cmake/apply_test_costs.cmake)
  get_property(includes DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  list(REMOVE_ITEM includes ${apply})
  list(APPEND includes ${apply})
  set_property(DIRECTORY PROPERTY TEST_INCLUDE_FILES ${includes})
  if(T_NO_WHOLE)
    return()
  endif()
  if(T_PROCESS_RUNS)
    set(env "${env};GTEST_FILTER=-${process_runs}")
  endif()
  if(NOT T_WHOLE_SHARDS OR T_WHOLE_SHARDS LESS_EQUAL 1)
    add_test(NAME ${name}.whole COMMAND ${name})
    set_tests_properties(${name}.whole PROPERTIES ENVIRONMENT "${env}" ENVIRONMENT_MODIFICATION "${path_mod}")
    lumora_test_cost(${name}.whole)
    return()
  endif()
  math(EXPR last "${T_WHOLE_SHARDS} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${name}.whole.${i} COMMAND ${name})
    set_tests_properties(${name}.whole.${i} PROPERTIES ENVIRONMENT
                         "${env};GTEST_TOTAL_SHARDS=${T_WHOLE_SHARDS};GTEST_SHARD_INDEX=${i}"
                         ENVIRONMENT_MODIFICATION "${path_mod}")
    lumora_test_cost(${name}.whole.${i})
  endforeach()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/test_costs.cmake)

# The COST of a whole-run entry (made here, after the directory's listings).
function(lumora_test_cost entry)
  list(FIND LUMORA_TEST_COSTS "${entry}" at)
  if(at GREATER_EQUAL 0)
    math(EXPR at "${at} + 1")
    list(GET LUMORA_TEST_COSTS ${at} cost)
    set_tests_properties(${entry} PROPERTIES COST ${cost})
  endif()
endfunction()

# lumora_tree_paths(<target> NAME="PATH" ...)
# A path the test program needs, as a macro NAME that looks it up at run time
# (tsup::source_path, tsup::build_path): each PATH is below the build tree or
# the source tree, or $<TARGET_FILE:t>. Only the part below the tree reaches
# the compiler, so a clone in another folder takes the objects from ccache.
function(lumora_tree_paths target)
  target_compile_options(${target} PRIVATE
    -include ${CMAKE_SOURCE_DIR}/tests/support/include/test_support/tree_paths.h)
  target_link_libraries(${target} PRIVATE test_support)
  foreach(def ${ARGN})
    string(FIND "${def}" "=" eq)
    string(SUBSTRING "${def}" 0 ${eq} name)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${def}" ${from} -1 value)
    string(REGEX REPLACE "^\"(.*)\"$" "\\1" value "${value}")
    if(value MATCHES "^\\$<TARGET_FILE:.+>$")
      set(call "tsup::build_path(\"$<PATH:RELATIVE_PATH,${value},${CMAKE_BINARY_DIR}>\")")
    elseif(value STREQUAL CMAKE_BINARY_DIR OR value MATCHES "^${CMAKE_BINARY_DIR}/")
      file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${value})
      set(call "tsup::build_path(\"${rel}\")")
    elseif(value STREQUAL CMAKE_SOURCE_DIR OR value MATCHES "^${CMAKE_SOURCE_DIR}/")
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${value})
      set(call "tsup::source_path(\"${rel}\")")
    else()
      message(FATAL_ERROR "lumora_tree_paths: ${name}=${value} is in neither tree")
    endif()
    target_compile_definitions(${target} PRIVATE "${name}=${call}")
  endforeach()
endfunction()
