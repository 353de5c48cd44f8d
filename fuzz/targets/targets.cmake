# The fuzz targets beside zevfuzz: the same library, fixtures and private
# working directory, with more than the entry alone. Each links what the
# entry links (the library as built for fuzzing) and -fsanitize=fuzzer.
#   zevfuzz_grammar  zevfuzz's entry and session, with mutations that edit an
#                    input as command lines and words (grammar_mutator.cpp)
#   zevfuzz_store    an input is a store file's content; checks that what open
#                    admits lists, saves and reopens as it reads
# The harness code here is not instrumented for coverage: its edges would
# tell the fuzzer about the mutator and the checks, not about the store.
if(ZEV_FUZZER)
  set(ZEV_TARGETS_DIR ${PROJECT_SOURCE_DIR}/fuzz/targets)
  get_target_property(ZEV_ENTRY_LIBRARIES zevfuzz_entry LINK_LIBRARIES)

  add_executable(zevfuzz_grammar ${ZEV_TARGETS_DIR}/grammar_mutator.cpp ${ZEV_FIXTURES_INC})
  target_include_directories(zevfuzz_grammar PRIVATE ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(zevfuzz_grammar PRIVATE zevfuzz_entry)
  target_link_libraries(zevfuzz_grammar PRIVATE zev_warnings)
  target_link_options(zevfuzz_grammar PRIVATE -fsanitize=fuzzer)

  # The entry's unit once more, its LLVMFuzzerTestOneInput renamed out of the
  # way: zevfuzz_store has an entry point of its own and uses the unit's
  # private working directory and artifact anchoring.
  add_library(zevfuzz_store_directory OBJECT ${PROJECT_SOURCE_DIR}/src/zevfuzz.cpp
                                             ${ZEV_FIXTURES_INC})
  target_compile_definitions(zevfuzz_store_directory
                             PRIVATE LLVMFuzzerTestOneInput=zevfuzz_session_entry)
  target_include_directories(zevfuzz_store_directory PRIVATE ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(zevfuzz_store_directory PUBLIC ${ZEV_ENTRY_LIBRARIES})
  target_link_libraries(zevfuzz_store_directory PRIVATE zev_warnings)

  add_library(zevfuzz_store_properties STATIC ${ZEV_TARGETS_DIR}/store_properties.cpp)
  target_include_directories(zevfuzz_store_properties PUBLIC ${ZEV_TARGETS_DIR})
  target_link_libraries(zevfuzz_store_properties PUBLIC ${ZEV_ENTRY_LIBRARIES})
  target_link_libraries(zevfuzz_store_properties PRIVATE zev_warnings)

  add_executable(zevfuzz_store ${ZEV_TARGETS_DIR}/zevfuzz_store.cpp)
  target_link_libraries(zevfuzz_store PRIVATE zevfuzz_store_directory zevfuzz_store_properties)
  target_link_libraries(zevfuzz_store PRIVATE zev_warnings)
  target_link_options(zevfuzz_store PRIVATE -fsanitize=fuzzer)
endif()
