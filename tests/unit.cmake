# Unit tests of the library's units, one executable.
add_executable(unit_tests
  unit/hash_test.cpp
  unit/hex_test.cpp
  unit/md5_test.cpp
  unit/split_test.cpp
  unit/store_out_test.cpp
  unit/validation_test.cpp)
target_link_libraries(unit_tests PRIVATE zev_lib zev_test_support GTest::gtest_main zev_warnings)
gtest_discover_tests(unit_tests DISCOVERY_TIMEOUT 60)
