# The OSS-Fuzz / ClusterFuzzLite build script, run as their compile step runs it
# for libFuzzer with AddressSanitizer, in a temporary directory: the flags reach
# every unit, $OUT gets the target, seed archive, dictionary and options, and
# the target starts on the unpacked seeds without a sanitizer report.
add_test(NAME ossfuzz.build
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/ossfuzz_build_test.sh ${CMAKE_CXX_COMPILER})
set_tests_properties(ossfuzz.build PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS infra
                                               ENVIRONMENT ZEV_LAYOUT=$<TARGET_FILE:zevfuzz_layout>)

# The ClusterFuzzLite workflows, through a schema validator of GitHub workflows
# that the test installs with npm into the build tree, and against
# project.yaml.
add_test(NAME ossfuzz.workflows
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/cflite_workflows_test.sh
                 ${CMAKE_BINARY_DIR}/tools/action-validator)
set_tests_properties(ossfuzz.workflows PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS infra)

# The target as OSS-Fuzz's runner starts it, in $OUT on disk with no layout,
# built by build.sh under the compile step's variables for libFuzzer with
# AddressSanitizer (and for coverage) and for AFL++: nothing lands in $OUT,
# the seeds open their fixtures and reach what they reach in a scratch
# layout, and AFL++ sees every seed the same way each time. Each runs in a
# throwaway set of namespaces (tests/fuzz/runner_namespace.sh).
foreach(engine IN ITEMS libfuzzer afl)
  add_test(NAME ossfuzz.runner.${engine}
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/ossfuzz_runner_test.sh ${engine})
  set_tests_properties(ossfuzz.runner.${engine} PROPERTIES
    SKIP_RETURN_CODE 77 TIMEOUT 180 LABELS infra
    ENVIRONMENT ZEV_LAYOUT=$<TARGET_FILE:zevfuzz_layout>)
endforeach()
