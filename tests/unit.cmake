# Unit tests: every tests/unit/*_test.cpp, one executable.
file(GLOB ZEV_UNIT_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/unit/*_test.cpp)
add_executable(unit_tests ${ZEV_UNIT_TEST_SOURCES})
target_link_libraries(unit_tests PRIVATE zev_lib zev_test_support GTest::gtest_main)
target_compile_options(unit_tests PRIVATE ${ZEV_WARNINGS})
gtest_discover_tests(unit_tests DISCOVERY_TIMEOUT 60)
