# The Windows tree's test harness, before any test is declared: GoogleTest built for Windows,
# the wine prefix that every test program runs in, and the programs that the tests run other
# programs with.

# GoogleTest built for Windows from Debian's sources, in this tree.
set(INSTALL_GTEST OFF)
set(gtest_force_shared_crt ON)
add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(target gtest gtest_main gmock gmock_main)
  set_target_properties(${target} PROPERTIES COMPILE_WARNING_AS_ERROR OFF)
endforeach()

# Every Windows program that a test starts runs under wine in WINE_PREFIX; the fixture wine
# makes the prefix first and ends its server last.
set(WINE_PREFIX ${PROJECT_BINARY_DIR}/wine-prefix)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine_run.sh ${WINE_PREFIX})
add_test(NAME WinePrefix.Start COMMAND ${CMAKE_CURRENT_LIST_DIR}/wine_prefix.sh ${WINE_PREFIX} start)
add_test(NAME WinePrefix.Stop COMMAND ${CMAKE_CURRENT_LIST_DIR}/wine_prefix.sh ${WINE_PREFIX} stop)
set_tests_properties(WinePrefix.Start PROPERTIES FIXTURES_SETUP wine LABELS wine TIMEOUT 120)
set_tests_properties(WinePrefix.Stop PROPERTIES FIXTURES_CLEANUP wine LABELS wine)

# debug_capture runs a program as a debugger would and collects its debugger output (libtw's
# trace); console_interrupt presses Ctrl+C in a console of its own.
add_executable(debug_capture ${CMAKE_CURRENT_LIST_DIR}/debug_capture.cpp)
target_link_libraries(debug_capture PRIVATE project_options)
add_executable(console_interrupt ${CMAKE_CURRENT_LIST_DIR}/console_interrupt.cpp)
target_link_libraries(console_interrupt PRIVATE project_options)
