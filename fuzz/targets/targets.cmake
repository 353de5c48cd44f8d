# The fuzz targets beside zevfuzz: the same library and workspace, with more
# than the entry alone. Each links what the
# entry links (the library as built for fuzzing) and -fsanitize=fuzzer.
#   zevfuzz_grammar  zevfuzz's entry and session, with mutations that edit an
#                    input as command lines and words (grammar_mutator.cpp)
#   zevfuzz_store    an input is a store file's content; checks that what open
#                    admits lists, saves and reopens as it reads
# The harness code here is not instrumented for coverage: its edges would
# tell the fuzzer about the mutator and the checks, not about the store.
if(ZEV_FUZZER)
  set(ZEV_TARGETS_DIR ${PROJECT_SOURCE_DIR}/fuzz/targets)

  add_executable(zevfuzz_grammar ${ZEV_TARGETS_DIR}/grammar_mutator.cpp
                                 $<TARGET_OBJECTS:zevfuzz_entry>
                                 $<TARGET_OBJECTS:zevfuzz_workspace> ${ZEV_FIXTURES_INC})
  target_include_directories(zevfuzz_grammar PRIVATE ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(zevfuzz_grammar PRIVATE ${ZEV_FUZZ_LIB})
  target_link_libraries(zevfuzz_grammar PRIVATE zev_warnings)
  target_link_options(zevfuzz_grammar PRIVATE -fsanitize=fuzzer)

  add_library(zevfuzz_store_properties STATIC ${ZEV_TARGETS_DIR}/store_properties.cpp)
  target_include_directories(zevfuzz_store_properties PUBLIC ${ZEV_TARGETS_DIR})
  target_link_libraries(zevfuzz_store_properties PUBLIC ${ZEV_FUZZ_LIB})
  target_link_libraries(zevfuzz_store_properties PRIVATE zev_warnings)

  add_executable(zevfuzz_store ${ZEV_TARGETS_DIR}/zevfuzz_store.cpp
                               $<TARGET_OBJECTS:zevfuzz_workspace>)
  target_link_libraries(zevfuzz_store PRIVATE zevfuzz_store_properties ${ZEV_FUZZ_LIB})
  target_link_libraries(zevfuzz_store PRIVATE zev_warnings)
  target_link_options(zevfuzz_store PRIVATE -fsanitize=fuzzer)
endif()

# zevfuzz_grammar's mutator for AFL++, which ignores LLVMFuzzerCustomMutator:
# the same grammar_mutator.cpp behind AFL++'s custom mutator interface
# (afl_grammar_mutator.cpp), as a module that afl-fuzz loads through
# AFL_CUSTOM_MUTATOR_LIBRARY. afl-fuzz has no sanitizer runtime, so the
# module takes none of the configuration's sanitizer options; it is not made
# by AFL++'s compilers, whose instrumentation afl-fuzz could not load either.
if(NOT CMAKE_CXX_COMPILER MATCHES "afl-")
  set(ZEV_AFL_MUTATOR_DIR ${PROJECT_SOURCE_DIR}/fuzz/targets)
  add_library(zevfuzz_grammar_afl MODULE ${ZEV_AFL_MUTATOR_DIR}/afl_grammar_mutator.cpp
                                         ${ZEV_AFL_MUTATOR_DIR}/grammar_mutator.cpp
                                         ${ZEV_FIXTURES_INC})
  target_include_directories(zevfuzz_grammar_afl PRIVATE ${PROJECT_SOURCE_DIR}/src
                                                         ${ZEV_AFL_MUTATOR_DIR}
                                                         ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(zevfuzz_grammar_afl PRIVATE zev_warnings)
  set_target_properties(zevfuzz_grammar_afl PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "")
endif()
