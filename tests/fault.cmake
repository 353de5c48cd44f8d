# Fault injection: the library's calls to the C functions below are linked to
# the wrappers of fault/fault_hooks.cpp, which a test arms to fail on demand.
file(GLOB ZEV_FAULT_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fault/*.cpp)
add_executable(fault_tests ${ZEV_FAULT_TEST_SOURCES})
target_link_libraries(fault_tests PRIVATE zev_lib zev_test_support GTest::gtest_main)
target_compile_options(fault_tests PRIVATE ${ZEV_WARNINGS})
set(ZEV_WRAPPED_CALLS malloc strdup fopen fdopen fclose fsync renameat linkat openat)
list(TRANSFORM ZEV_WRAPPED_CALLS PREPEND "--wrap=")
list(JOIN ZEV_WRAPPED_CALLS "," ZEV_WRAP_OPTIONS)
target_link_options(fault_tests PRIVATE "LINKER:${ZEV_WRAP_OPTIONS}")
gtest_discover_tests(fault_tests DISCOVERY_TIMEOUT 60)
