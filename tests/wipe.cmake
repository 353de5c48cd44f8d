# The wipe test looks at the stack that hashing leaves behind, so it needs the
# optimised code as shipped: the MD5 and hashing sources are compiled into it
# directly at -O2, without the sanitizers (ASan would move locals to a heap
# stack of its own) and without the fuzzer's coverage hooks.
add_executable(wipe_test wipe_test.cpp ${PROJECT_SOURCE_DIR}/src/md5.cpp
                         ${PROJECT_SOURCE_DIR}/src/utils.cpp)
target_include_directories(wipe_test PRIVATE ${PROJECT_SOURCE_DIR}/src)
# Replace, rather than add to, the options every target inherits.
set_target_properties(wipe_test PROPERTIES
  COMPILE_OPTIONS "-O2;-fno-sanitize=all"
  LINK_OPTIONS "")
target_link_libraries(wipe_test PRIVATE GTest::gtest_main OpenSSL::Crypto zev_warnings)
gtest_discover_tests(wipe_test PROPERTIES LABELS quick)
