# Run by ctest before the tests of a tree (CTestCustom.cmake): cmake -DTREE=<build tree> -P
# tests_built.cmake. Names the test programs listed in TREE/test_programs.txt that are not
# built, and the command that builds them. Never fails: ctest goes on, and a test whose
# program is missing is reported as not built.
file(STRINGS ${TREE}/test_programs.txt programs)
set(missing 0)
foreach(program IN LISTS programs)
  if(NOT EXISTS ${program})
    math(EXPR missing "${missing} + 1")
  endif()
endforeach()
list(LENGTH programs total)
if(missing GREATER 0)
  message("${missing} of the ${total} test programs of ${TREE} are not built, so their tests fail as not built "
          "(scripts/run-vandrel.sh builds vandrel alone). Build them all first:\n"
          "    cmake --build ${TREE}\n"
          "or build and run every tier with scripts/run-tests.sh.")
endif()
