# Scale benchmark of the store (open, list, save at 10k, 100k and 1M entries):
#   cmake --preset release && cmake --build --preset release --target run_store_bench
# or run build/release/bench/store_bench [--sizes=N,N,...] [--reps=N] [--base=DIR] directly.
add_executable(store_bench ${CMAKE_CURRENT_SOURCE_DIR}/store_bench.cpp)
target_link_libraries(store_bench PRIVATE zev_lib zev_fixture_password zev_warnings)

add_custom_target(run_store_bench
  COMMAND store_bench
  DEPENDS store_bench
  USES_TERMINAL
  COMMENT "Store scale benchmark")
