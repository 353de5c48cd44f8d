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

  add_test(NAME fuzz.confinement
           COMMAND ${ZEV_FUZZ_TEST_DIR}/confinement_test.sh $<TARGET_FILE:zevfuzz>)
  set_tests_properties(fuzz.confinement PROPERTIES SKIP_RETURN_CODE 77)

  # A driver of its own around the entry, without libFuzzer's main.
  add_executable(fuzz_entry_tests ${ZEV_FUZZ_TEST_DIR}/entry_state_test.cpp
                                  ${ZEV_FUZZ_TEST_DIR}/entry_input_test.cpp
                                  ${ZEV_FUZZ_TEST_DIR}/entry_directory_test.cpp
                                  $<TARGET_OBJECTS:zevfuzz_entry>)
  target_link_libraries(fuzz_entry_tests PRIVATE ${ZEV_FUZZ_LIB} zev_test_support GTest::gtest_main)
  target_include_directories(fuzz_entry_tests PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(fuzz_entry_tests PRIVATE ${ZEV_WARNINGS})
  # Each case runs confined in a scratch layout of its own: the inputs save
  # and open store files.
  foreach(test_case IN ITEMS OpenDescriptorCountStaysFlatOver100000Inputs
                             EachSeedCoversTheSameEdgesForwardAndInReverse)
    add_test(NAME fuzz.EntryState.${test_case}
             COMMAND ${ZEV_FUZZ_TEST_DIR}/in_scratch.sh $<TARGET_FILE:fuzz_entry_tests>
                     --gtest_filter=EntryState.${test_case})
  endforeach()
  foreach(test_case IN ITEMS StandardInputYieldsExactlyTheInputsBytes
                             NewInputReplacesWhatThePreviousLeftUnread SessionOverOneInput
                             TwoInputsInARowAreIndependent)
    add_test(NAME fuzz.EntryInput.${test_case}
             COMMAND ${ZEV_FUZZ_TEST_DIR}/in_scratch.sh $<TARGET_FILE:fuzz_entry_tests>
                     --gtest_filter=EntryInput.${test_case})
  endforeach()
  foreach(test_case IN ITEMS HoldsExactlyTheFixturesAndIsNotTheCallersDirectory
                             WhatAnInputSavesIsGoneBeforeTheNextInput
                             AFixtureSavedOverOpensAsBuiltInTheNextInput
                             EveryFixtureSeedOpensItsFixture)
    add_test(NAME fuzz.InputDirectory.${test_case}
             COMMAND ${ZEV_FUZZ_TEST_DIR}/in_scratch.sh $<TARGET_FILE:fuzz_entry_tests>
                     --gtest_filter=InputDirectoryTest.${test_case})
  endforeach()
  # The entry built to crash on a marker while the input's directory is the
  # working directory: where libFuzzer then writes the crash artifact. Never
  # the shipped target.
  add_executable(zevfuzz_crash_marker ${PROJECT_SOURCE_DIR}/src/zevfuzz.cpp)
  add_dependencies(zevfuzz_crash_marker zevfuzz_entry)
  target_compile_definitions(zevfuzz_crash_marker PRIVATE ZEV_TEST_CRASH_MARKER="ZEV-TEST-CRASH")
  target_include_directories(zevfuzz_crash_marker PRIVATE ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(zevfuzz_crash_marker PRIVATE ${ZEV_FUZZ_LIB})
  target_compile_options(zevfuzz_crash_marker PRIVATE ${ZEV_WARNINGS})
  target_link_options(zevfuzz_crash_marker PRIVATE -fsanitize=fuzzer)
  add_test(NAME fuzz.artifacts_land_where_the_fuzzer_started
           COMMAND ${ZEV_FUZZ_TEST_DIR}/artifact_test.sh $<TARGET_FILE:zevfuzz_crash_marker>)
endif()
