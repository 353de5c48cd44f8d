# The store's digests checked with a standard tool, outside our own code.
add_test(NAME tools.md5sum_reproduces_digests
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tools/md5sum_digest_test.sh $<TARGET_FILE:zev>)

# The line figures of scripts/coverage_lines.py against a marked fixture, and
# every mark in src/.
add_test(NAME tools.coverage_marks
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tools/coverage_marks_test.sh)

# fuzz/confine.sh refuses the root directory, however it is named, as its
# directory and as a --rw or --ro directory.
add_test(NAME tools.confine_refuses_root
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/confine_refuses_root_test.sh)

# scripts/fuzz.sh with a stand-in fuzzer, from a plain checkout and from one
# whose path the shell would split: a run that executed nothing is a failure.
add_test(NAME tools.fuzz_script
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tools/fuzz_script_test.sh)
set_tests_properties(tools.fuzz_script PROPERTIES TIMEOUT 120)

# Every user-facing script answers --help with its usage, status 0, doing
# nothing else.
add_test(NAME tools.scripts_help
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tools/scripts_help_test.sh)
set_tests_properties(tools.scripts_help PROPERTIES TIMEOUT 60)

# Every test of this build carries one label of the two, quick (`ctest
# --preset quick`) or infra, and the infrastructure is labelled infra.
add_test(NAME tools.test_labels
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tools/test_labels_test.sh ${CMAKE_BINARY_DIR})
set_tests_properties(tools.test_labels PROPERTIES TIMEOUT 120)

# Every Debian package named once, in scripts/packages.txt, and installed
# only through scripts/deps.sh.
add_test(NAME tools.packages COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tools/packages_test.sh)

# The Markdown pages' relative links lead to files and headings that exist.
add_test(NAME tools.doc_links COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tools/doc_links_test.sh)

# The sources as .clang-format lays them out.
add_test(NAME tools.format COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tools/format_test.sh)
set_tests_properties(tools.format PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

set_tests_properties(tools.md5sum_reproduces_digests tools.coverage_marks
                     tools.confine_refuses_root tools.fuzz_script tools.scripts_help
                     tools.test_labels tools.packages tools.doc_links tools.format
                     PROPERTIES LABELS quick)
