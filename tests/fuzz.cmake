# The fuzz target's own tests: the seed corpus replayed through the real entry,
# the entry's statelessness, and the confinement that fuzzing runs in. They all
# need the library built for libFuzzer (zev_lib_fuzz, with ZEV_FUZZER).
if(TARGET zevfuzz)
  set(ZEV_FUZZ_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)

  add_test(NAME fuzz.corpus_replay
           COMMAND ${ZEV_FUZZ_TEST_DIR}/replay_corpus.sh $<TARGET_FILE:zevfuzz>)

  add_test(NAME fuzz.failed_setup_leaves_nothing
           COMMAND ${ZEV_FUZZ_TEST_DIR}/setup_failure_test.sh $<TARGET_FILE:zevfuzz>)
  set_tests_properties(fuzz.failed_setup_leaves_nothing PROPERTIES SKIP_RETURN_CODE 77)

  add_test(NAME fuzz.file_size_limit_fails_the_save_only
           COMMAND ${ZEV_FUZZ_TEST_DIR}/file_size_limit_test.sh $<TARGET_FILE:zevfuzz>)
  set_tests_properties(fuzz.file_size_limit_fails_the_save_only PROPERTIES SKIP_RETURN_CODE 77)

  # The workspace on a disk file system that gives freed inode numbers again.
  add_test(NAME fuzz.reused_inode_numbers
           COMMAND ${ZEV_FUZZ_TEST_DIR}/inode_reuse_test.sh $<TARGET_FILE:zevfuzz>)
  set_tests_properties(fuzz.reused_inode_numbers PROPERTIES SKIP_RETURN_CODE 77 LABELS quick)

  # No inotify instance left: the target refuses to run, through a shim that
  # refuses inotify_init1.
  add_library(zev_no_inotify_shim MODULE ${ZEV_FUZZ_TEST_DIR}/no_inotify_shim.cpp)
  set_target_properties(zev_no_inotify_shim PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "")
  target_link_libraries(zev_no_inotify_shim PRIVATE zev_warnings)
  add_test(NAME fuzz.no_inotify_refuses_to_run
           COMMAND ${ZEV_FUZZ_TEST_DIR}/no_inotify_test.sh $<TARGET_FILE:zevfuzz>
                   $<TARGET_FILE:zev_no_inotify_shim>)
  set_tests_properties(fuzz.no_inotify_refuses_to_run PROPERTIES SKIP_RETURN_CODE 77 LABELS quick)

  add_test(NAME fuzz.confinement
           COMMAND ${ZEV_FUZZ_TEST_DIR}/confinement_test.sh $<TARGET_FILE:zev>)
  set_tests_properties(fuzz.confinement PROPERTIES SKIP_RETURN_CODE 77 LABELS infra
                                                   ENVIRONMENT ZEV_LAYOUT=$<TARGET_FILE:zevfuzz_layout>)
  set_tests_properties(fuzz.corpus_replay fuzz.failed_setup_leaves_nothing
                       fuzz.file_size_limit_fails_the_save_only PROPERTIES LABELS quick)

  # A driver of its own around the entry, without libFuzzer's main.
  add_executable(fuzz_entry_tests ${ZEV_FUZZ_TEST_DIR}/entry_state_test.cpp
                                  ${ZEV_FUZZ_TEST_DIR}/entry_input_test.cpp
                                  ${ZEV_FUZZ_TEST_DIR}/workspace_test.cpp
                                  $<TARGET_OBJECTS:zevfuzz_entry>
                                  $<TARGET_OBJECTS:zevfuzz_workspace>)
  target_link_libraries(fuzz_entry_tests PRIVATE ${ZEV_FUZZ_LIB} zev_test_support GTest::gtest_main
                                                 zev_warnings)
  target_include_directories(fuzz_entry_tests PRIVATE ${PROJECT_SOURCE_DIR}/src)
  # Each case runs confined in a scratch layout of its own: the inputs save
  # and open store files. gtest_discover_tests starts the executable through
  # the target's emulator both to list the cases and to run each of them, so
  # every TEST in these files is found and runs confined.
  set_target_properties(fuzz_entry_tests PROPERTIES
    CROSSCOMPILING_EMULATOR ${ZEV_FUZZ_TEST_DIR}/in_scratch.sh)
  # fuzz/layout.sh lays out each scratch directory with this build's program.
  gtest_discover_tests(fuzz_entry_tests TEST_PREFIX fuzz. DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS quick
                                  ENVIRONMENT ZEV_LAYOUT=${CMAKE_BINARY_DIR}/zevfuzz_layout)

endif()
