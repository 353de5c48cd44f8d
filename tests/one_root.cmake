# The fuzz targets write nothing outside their own workspace: built as
# OSS-Fuzz builds them (.clusterfuzzlite/build.sh, for libFuzzer and for
# AFL++), run as the runner runs them (root with its capabilities, no
# confinement of ours, in $OUT) in a throwaway box whose /, /dev, /dev/shm,
# /tmp and $OUT are writable and not the host's (tests/fuzz/one_root_box.sh),
# every case finds all of those as they were before the targets started
# (tests/fuzz/one_root_test.sh). The cases share one build, made by
# one_root.build; fuzzing lasts ZEV_ONE_ROOT_SECONDS (60 unless set).
set(ZEV_ONE_ROOT_TEST ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/one_root_test.sh)
set(ZEV_ONE_ROOT_DIR ${CMAKE_CURRENT_BINARY_DIR}/one_root)

# Runs a command where openat2 fails with ENOSYS, as on kernels before 5.6.
add_executable(no_openat2 fuzz/no_openat2.cpp)
target_link_libraries(no_openat2 PRIVATE zev_warnings)

add_test(NAME one_root.build COMMAND ${ZEV_ONE_ROOT_TEST} build ${ZEV_ONE_ROOT_DIR})
set_tests_properties(one_root.build PROPERTIES FIXTURES_SETUP zev_one_root
                                               SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS infra)

# name, then the case and its arguments
set(ZEV_ONE_ROOT_CASES
    "hand_inputs|hand"
    "libfuzzer.zevfuzz|fuzz|zevfuzz"
    "libfuzzer.zevfuzz_grammar|fuzz|zevfuzz_grammar"
    "libfuzzer.zevfuzz_store|fuzz|zevfuzz_store"
    "afl.zevfuzz|afl|zevfuzz"
    "afl.zevfuzz_grammar|afl|zevfuzz_grammar"
    "afl.zevfuzz_store|afl|zevfuzz_store"
    "pid_namespaces|namespaces"
    "shm.full|shm|full"
    "shm.no_inodes|shm|no-inodes"
    "shm.read_only|shm|read-only"
    "long_working_directory|long-cwd"
    "no_openat2|no-openat2|$<TARGET_FILE:no_openat2>")
foreach(entry IN LISTS ZEV_ONE_ROOT_CASES)
  string(REPLACE "|" ";" fields "${entry}")
  list(POP_FRONT fields name kind)
  add_test(NAME one_root.${name}
           COMMAND ${ZEV_ONE_ROOT_TEST} ${kind} ${ZEV_ONE_ROOT_DIR} ${fields})
  set(timeout 60)
  if(kind STREQUAL "fuzz" OR kind STREQUAL "afl")
    set(timeout 180)
  elseif(kind STREQUAL "namespaces")
    set(timeout 120)
  endif()
  set_tests_properties(one_root.${name} PROPERTIES FIXTURES_REQUIRED zev_one_root
                                                   SKIP_RETURN_CODE 77 TIMEOUT ${timeout}
                                                   LABELS infra)
endforeach()
