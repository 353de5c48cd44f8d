# The fuzz targets beside zevfuzz (fuzz/targets): their seeds replayed through
# each, the store target's seeds as their script writes them, and the
# mutator's and the store checks' own tests.
if(TARGET zevfuzz_grammar AND TARGET zevfuzz_store)
  set(ZEV_FUZZ_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)

  add_test(NAME fuzz.corpus_replay.zevfuzz_grammar
           COMMAND ${ZEV_FUZZ_TEST_DIR}/replay_corpus.sh $<TARGET_FILE:zevfuzz_grammar>
                   ${PROJECT_SOURCE_DIR}/fuzz/corpus)
  add_test(NAME fuzz.corpus_replay.zevfuzz_store
           COMMAND ${ZEV_FUZZ_TEST_DIR}/replay_corpus.sh $<TARGET_FILE:zevfuzz_store>
                   ${PROJECT_SOURCE_DIR}/fuzz/corpus_store)
  add_test(NAME fuzz.grammar_target_starts_with_zevfuzz_coverage
           COMMAND ${ZEV_FUZZ_TEST_DIR}/inited_coverage_test.sh $<TARGET_FILE:zevfuzz>
                   $<TARGET_FILE:zevfuzz_grammar>)
  set_tests_properties(fuzz.grammar_target_starts_with_zevfuzz_coverage
                       PROPERTIES SKIP_RETURN_CODE 77 LABELS quick)
  add_test(NAME fuzz.store_seeds_current
           COMMAND ${ZEV_FUZZ_TEST_DIR}/store_seeds_test.sh)
  add_test(NAME fuzz.store_target_under_a_file_size_limit
           COMMAND ${ZEV_FUZZ_TEST_DIR}/store_size_limit_test.sh $<TARGET_FILE:zevfuzz_store>)
  set_tests_properties(fuzz.store_target_under_a_file_size_limit PROPERTIES SKIP_RETURN_CODE 77)
  set_tests_properties(fuzz.corpus_replay.zevfuzz_grammar fuzz.corpus_replay.zevfuzz_store
                       fuzz.store_seeds_current fuzz.store_target_under_a_file_size_limit
                       PROPERTIES LABELS quick)

  add_executable(fuzz_target_tests ${ZEV_FUZZ_TEST_DIR}/grammar_mutator_test.cpp
                                   ${ZEV_FUZZ_TEST_DIR}/store_properties_test.cpp
                                   ${PROJECT_SOURCE_DIR}/fuzz/targets/grammar_mutator.cpp
                                   ${ZEV_FIXTURES_INC})
  target_include_directories(fuzz_target_tests PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/targets
                                                       ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(fuzz_target_tests PRIVATE zevfuzz_store_properties zev_test_support
                                                  zev_fixture_password GTest::gtest_main zev_warnings)

  gtest_discover_tests(fuzz_target_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS quick)
endif()

# The same targets as the OSS-Fuzz build makes them, each run on its unpacked
# seed archive with its options.
add_test(NAME ossfuzz.other_targets
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/ossfuzz_targets_test.sh ${CMAKE_CXX_COMPILER})
set_tests_properties(ossfuzz.other_targets PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180 LABELS infra)
