# Unit tests of the library's units, one executable.
add_executable(unit_tests
  unit/hash_test.cpp
  unit/hex_test.cpp
  unit/md5_test.cpp
  unit/output_test.cpp
  unit/prompt_test.cpp
  unit/split_test.cpp
  unit/store_lines_test.cpp
  unit/store_out_test.cpp
  unit/unknown_word_test.cpp
  unit/validation_test.cpp)
target_link_libraries(unit_tests PRIVATE zev_lib zev_test_support GTest::gtest_main zev_warnings)
gtest_discover_tests(unit_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS quick)

# The file layer alone: src/file.cpp and its resolver, and no other unit of the
# program but the output streams it writes with, which shows that it needs
# none. Its openat calls pass through the test's own
# wrapper, which can refuse nameless files.
add_executable(file_tests unit/file_test.cpp ${PROJECT_SOURCE_DIR}/src/file.cpp
                          ${PROJECT_SOURCE_DIR}/src/resolve.cpp ${PROJECT_SOURCE_DIR}/src/output.cpp)
target_include_directories(file_tests PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(file_tests PRIVATE zev_test_support GTest::gtest_main zev_warnings)
target_link_options(file_tests PRIVATE "LINKER:--wrap=openat")
gtest_discover_tests(file_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS quick)
