# How OSS-Fuzz's runner (base-runner's run_fuzzer) starts a fuzz target, for
# the tests that start ours the same way: the environment and the flags it
# adds to every run. Sourced, not run; the callers add the corpus, the
# options and the time. And how afl-fuzz's statistics are read.

# The sanitizer options of base-runner's environment.
RUNNER_ASAN_OPTIONS="alloc_dealloc_mismatch=0:allocator_may_return_null=1:allocator_release_to_os_interval_ms=500:check_malloc_usable_size=0:detect_container_overflow=1:detect_odr_violation=0:detect_leaks=1:detect_stack_use_after_return=1:fast_unwind_on_fatal=0:handle_abort=1:handle_segv=1:handle_sigill=1:max_uar_stack_size_log=16:print_scariness=1:quarantine_size_mb=10:strict_memcmp=1:symbolize=1:use_sigaltstack=1:dedup_token_length=3"
RUNNER_UBSAN_OPTIONS="print_stacktrace=1:print_summary=1:silence_unsigned_overflow=1:symbolize=1:dedup_token_length=3"
# What run_fuzzer adds to them for AFL++ (and afl-showmap).
RUNNER_AFL_ASAN_OPTIONS="$RUNNER_ASAN_OPTIONS:abort_on_error=1:symbolize=0:detect_odr_violation=0:"

# libFuzzer: run_fuzzer's FUZZER_ARGS, before the corpus and the options.
RUNNER_LIBFUZZER_FLAGS=(-rss_limit_mb=2560 -timeout=25)

# AFL++: run_fuzzer's environment for afl-fuzz, without its CPU binding
# (AFL_TRY_AFFINITY=1, which each caller sets or replaces), and its flags
# before -i, -o, -x and -V.
RUNNER_AFL_ENV=(ASAN_OPTIONS="$RUNNER_AFL_ASAN_OPTIONS" UBSAN_OPTIONS="$RUNNER_UBSAN_OPTIONS:symbolize=0"
  AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_SKIP_CPUFREQ=1 AFL_FAST_CAL=1 AFL_CMPLOG_ONLY_NEW=1
  AFL_FORKSRV_INIT_TMOUT=30000 AFL_IGNORE_PROBLEMS=1 AFL_IGNORE_UNKNOWN_ENVS=1 AFL_NO_UI=1)
RUNNER_AFL_FLAGS=(-m none -t 5000+)

# afl_stat STATS FIELD: a field of afl-fuzz's fuzzer_stats file STATS, as
# written (empty where there is none).
afl_stat() { sed -n "s/^$2 *: //p" "$1" 2>/dev/null; }
