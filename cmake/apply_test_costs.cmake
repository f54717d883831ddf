# Run by ctest after a directory's test listings: the COST of every entry of
# cmake/test_costs.cmake that exists by then (set_tests_properties passes over
# the names of other directories here).
include(${CMAKE_CURRENT_LIST_DIR}/test_costs.cmake)
list(LENGTH LUMORA_TEST_COSTS n)
if(n GREATER 1)
  math(EXPR last "${n} - 2")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET LUMORA_TEST_COSTS ${i} entry)
    list(GET LUMORA_TEST_COSTS ${j} cost)
    set_tests_properties(${entry} PROPERTIES COST ${cost})
  endforeach()
endif()
