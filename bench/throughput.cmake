# Throughput of the fuzz entry against the session alone and the bare system
# calls of its temporary file, in /dev/shm and in /tmp:
#   cmake --preset release && cmake --build build/release --target run_throughput_bench
# or run build/release/bench/throughput_bench CORPUS_DIR SCRATCH_DIR directly
# with a directory laid out by fuzz/layout.sh.

# The entry once more per temporary directory, its symbols renamed so that all
# of them link into one program and run side by side.
foreach(directory IN ITEMS dev_shm tmp)
  if(directory STREQUAL "dev_shm")
    set(path "/dev/shm")
  else()
    set(path "/tmp")
  endif()
  add_library(zevfuzz_entry_${directory} OBJECT ${PROJECT_SOURCE_DIR}/src/zevfuzz.cpp)
  target_link_libraries(zevfuzz_entry_${directory} PUBLIC ${ZEV_FUZZ_LIB})
  target_compile_options(zevfuzz_entry_${directory} PRIVATE ${ZEV_WARNINGS})
  add_dependencies(zevfuzz_entry_${directory} zevfuzz_entry)
  target_include_directories(zevfuzz_entry_${directory} PRIVATE ${PROJECT_BINARY_DIR}/generated)
  target_compile_definitions(zevfuzz_entry_${directory} PRIVATE
    ZEV_TEMPORARY_DIRECTORY="${path}"
    ZEV_DIRECTORY_CLOCK=zev_bench_directory_ns_${directory}
    LLVMFuzzerTestOneInput=zev_bench_entry_${directory}
    LLVMFuzzerInitialize=zev_bench_initialize_${directory}
    InputDirectory=ZevBenchInputDirectory_${directory}
    setStdInput=zev_bench_set_std_input_${directory}
    crash=zev_bench_crash_${directory})
endforeach()

add_executable(throughput_bench ${CMAKE_CURRENT_SOURCE_DIR}/throughput_bench.cpp
  $<TARGET_OBJECTS:zevfuzz_entry>
  $<TARGET_OBJECTS:zevfuzz_entry_dev_shm>
  $<TARGET_OBJECTS:zevfuzz_entry_tmp>)
target_link_libraries(throughput_bench PRIVATE ${ZEV_FUZZ_LIB})
target_compile_options(throughput_bench PRIVATE ${ZEV_WARNINGS})

# A fresh scratch layout on tmpfs each time: store files that earlier runs saved
# would change what the seeds do, and the row without the private directory
# saves there.
set(ZEV_THROUGHPUT_SCRATCH /dev/shm/zev-throughput-scratch)
add_custom_target(run_throughput_bench
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${ZEV_THROUGHPUT_SCRATCH}
  COMMAND ${PROJECT_SOURCE_DIR}/fuzz/layout.sh ${ZEV_THROUGHPUT_SCRATCH}
  COMMAND throughput_bench ${PROJECT_SOURCE_DIR}/fuzz/corpus ${ZEV_THROUGHPUT_SCRATCH}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${ZEV_THROUGHPUT_SCRATCH}
  DEPENDS throughput_bench
  USES_TERMINAL
  COMMENT "Fuzz entry throughput benchmark")
