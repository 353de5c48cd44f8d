# The fuzz targets, and how each of them links: the library as built for
# fuzzing (ZEV_FUZZ_LIB), the engine (ZEV_FUZZING_ENGINE: -fsanitize=fuzzer,
# or OSS-Fuzz's LIB_FUZZING_ENGINE, which may be a driver library) and
# libbsd, as CMakeLists.txt chose it (ZEV_BSD_LIBRARIES, the archive under
# ZEV_STATIC_BSD).
#   zevfuzz          the entry: every input is the whole standard input of one
#                    session (src/zevfuzz.cpp)
#   zevfuzz_grammar  zevfuzz's entry and session, with mutations that edit an
#                    input as command lines and words (grammar_mutator.cpp)
#   zevfuzz_store    an input is a store file's content; checks that what open
#                    admits lists, saves and reopens as it reads
# The harness code here is not instrumented for coverage: its edges would
# tell the fuzzer about the mutator and the checks, not about the store. Its
# objects are linked with inline functions of their own
# (fuzz/private_inlines.cmake), so that the library's calls never run their
# uninstrumented copies.
if(ZEV_FUZZER)
  set(ZEV_TARGETS_DIR ${PROJECT_SOURCE_DIR}/fuzz/targets)
  separate_arguments(ZEV_ENGINE UNIX_COMMAND "${ZEV_FUZZING_ENGINE}")
  if(NOT ZEV_ENGINE)
    message(FATAL_ERROR "ZEV_FUZZING_ENGINE is empty: the fuzz targets need an engine to link")
  endif()

  # zev_fuzz_target(NAME OBJECT-LIBRARY...): a fuzz target of the harness
  # objects given.
  function(zev_fuzz_target name)
    add_executable(${name})
    zev_link_private_inlines(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE ${ZEV_FUZZ_LIB} zev_warnings)
    # After the objects, as a driver library must come.
    target_link_libraries(${name} PRIVATE ${ZEV_ENGINE})
  endfunction()

  zev_fuzz_target(zevfuzz zevfuzz_entry zevfuzz_workspace)

  # The mutator is harness too. With the caller's flags, which would give it
  # libFuzzer's coverage like every other unit, it is compiled without.
  add_library(zevfuzz_grammar_mutator OBJECT ${ZEV_TARGETS_DIR}/grammar_mutator.cpp
                                             ${ZEV_FIXTURES_INC})
  target_include_directories(zevfuzz_grammar_mutator PRIVATE ${PROJECT_SOURCE_DIR}/src
                                                             ${ZEV_TARGETS_DIR}
                                                             ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(zevfuzz_grammar_mutator PRIVATE zev_fixture_password zev_warnings)
  if(ZEV_CALLER_FLAGS)
    target_compile_options(zevfuzz_grammar_mutator PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  zev_fuzz_target(zevfuzz_grammar zevfuzz_grammar_mutator zevfuzz_entry zevfuzz_workspace)

  add_library(zevfuzz_store_properties OBJECT ${ZEV_TARGETS_DIR}/store_properties.cpp)
  target_include_directories(zevfuzz_store_properties PUBLIC ${ZEV_TARGETS_DIR})
  target_link_libraries(zevfuzz_store_properties PUBLIC ${ZEV_FUZZ_LIB})
  target_link_libraries(zevfuzz_store_properties PRIVATE zev_warnings)

  add_library(zevfuzz_store_entry OBJECT ${ZEV_TARGETS_DIR}/zevfuzz_store.cpp)
  target_link_libraries(zevfuzz_store_entry PRIVATE zevfuzz_store_properties zev_fixture_password zev_warnings)

  zev_fuzz_target(zevfuzz_store zevfuzz_store_entry zevfuzz_store_properties zevfuzz_workspace)
endif()

# zevfuzz_grammar's mutator for AFL++, which ignores LLVMFuzzerCustomMutator:
# the same grammar_mutator.cpp behind AFL++'s custom mutator interface
# (afl_grammar_mutator.cpp), as a module that afl-fuzz loads through
# AFL_CUSTOM_MUTATOR_LIBRARY. afl-fuzz has no sanitizer runtime, so the
# module takes none of the configuration's sanitizer options; it is not made
# by AFL++'s compilers, whose instrumentation afl-fuzz could not load either,
# nor with the caller's flags, which are every unit's (sanitizers included).
if(NOT CMAKE_CXX_COMPILER MATCHES "afl-" AND NOT ZEV_CALLER_FLAGS)
  set(ZEV_AFL_MUTATOR_DIR ${PROJECT_SOURCE_DIR}/fuzz/targets)
  add_library(zevfuzz_grammar_afl MODULE ${ZEV_AFL_MUTATOR_DIR}/afl_grammar_mutator.cpp
                                         ${ZEV_AFL_MUTATOR_DIR}/grammar_mutator.cpp
                                         ${ZEV_FIXTURES_INC})
  target_include_directories(zevfuzz_grammar_afl PRIVATE ${PROJECT_SOURCE_DIR}/src
                                                         ${ZEV_AFL_MUTATOR_DIR}
                                                         ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(zevfuzz_grammar_afl PRIVATE zev_fixture_password zev_warnings)
  set_target_properties(zevfuzz_grammar_afl PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "")
endif()
