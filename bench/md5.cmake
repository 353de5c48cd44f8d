# MD5 of 20 bytes and of 1 MiB against OpenSSL, and the salt against the bare
# open/read/close of /dev/urandom, with the ratios and goals after the table:
#   cmake --preset release && cmake --build --preset release --target run_md5_bench
# or run build/release/bench/md5_bench [benchmark flags] directly.
add_executable(md5_bench ${CMAKE_CURRENT_SOURCE_DIR}/md5_bench.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/md5_bench_openssl.cpp)
target_link_libraries(md5_bench PRIVATE zev_lib benchmark::benchmark OpenSSL::Crypto zev_warnings)

add_custom_target(run_md5_bench
  COMMAND md5_bench
  DEPENDS md5_bench
  USES_TERMINAL
  COMMENT "MD5 and salt benchmark")
