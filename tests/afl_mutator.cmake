# zevfuzz_grammar's mutator as AFL++ loads it (fuzz/targets/afl_grammar_mutator.cpp,
# the module zevfuzz_grammar_afl): opened with dlopen and driven through its
# custom mutator functions, with no fuzz target run.
if(TARGET zevfuzz_grammar_afl)
  add_executable(afl_mutator_tests fuzz/afl_mutator_test.cpp)
  target_include_directories(afl_mutator_tests PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(afl_mutator_tests PRIVATE zev_lib zev_test_support zev_fixture_password
                                                  GTest::gtest_main zev_warnings ${CMAKE_DL_LIBS})
  target_compile_definitions(afl_mutator_tests PRIVATE
    ZEV_AFL_MUTATOR="$<TARGET_FILE:zevfuzz_grammar_afl>")
  add_dependencies(afl_mutator_tests zevfuzz_grammar_afl)
  gtest_discover_tests(afl_mutator_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS quick)
endif()
