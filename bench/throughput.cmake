# Throughput of the fuzz entry against the session alone and the input's
# temporary file, side by side:
#   cmake --preset release && cmake --build --preset release --target run_throughput_bench
# or run build/release/bench/throughput_bench CORPUS_DIR directly.
add_executable(throughput_bench ${CMAKE_CURRENT_SOURCE_DIR}/throughput_bench.cpp
  $<TARGET_OBJECTS:zevfuzz_entry>
  $<TARGET_OBJECTS:zevfuzz_workspace>)
target_link_libraries(throughput_bench PRIVATE ${ZEV_FUZZ_LIB} zev_warnings)

add_custom_target(run_throughput_bench
  COMMAND throughput_bench ${PROJECT_SOURCE_DIR}/fuzz/corpus
  DEPENDS throughput_bench
  USES_TERMINAL
  COMMENT "Fuzz entry throughput benchmark")
