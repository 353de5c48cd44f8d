# Fault injection: the library's calls to the C functions below are linked to
# the wrappers of fault/fault_hooks.cpp, which a test arms to fail on demand.
add_executable(fault_tests
  fault/alloc_fault_test.cpp
  fault/command_fault_test.cpp
  fault/fault_hooks.cpp
  fault/fault_support.cpp
  fault/salt_fault_test.cpp
  fault/save_fault_test.cpp
  fault/wrap_control_test.cpp)
target_link_libraries(fault_tests PRIVATE zev_lib zev_test_support GTest::gtest_main zev_warnings)
set(ZEV_WRAPPED_CALLS malloc strdup fopen fdopen fclose fsync renameat renameat2 linkat openat)
list(TRANSFORM ZEV_WRAPPED_CALLS PREPEND "--wrap=")
list(JOIN ZEV_WRAPPED_CALLS "," ZEV_WRAP_OPTIONS)
target_link_options(fault_tests PRIVATE "LINKER:${ZEV_WRAP_OPTIONS}")
gtest_discover_tests(fault_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS quick)
