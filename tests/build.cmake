# The program's arguments, its output failures and what it shows a terminal;
# the build with no preset and no options in a scratch directory of its own
# (configure, build, run, install); and the Debian package made from a build
# of the preset plain (built, checked, installed, run, purged).
add_test(NAME cli.arguments
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cli/arguments_test.sh $<TARGET_FILE:zev>
                 ${PROJECT_VERSION})
add_test(NAME cli.output_failure
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cli/output_failure_test.sh $<TARGET_FILE:zev>)
add_test(NAME cli.terminal_output
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cli/terminal_output_test.sh $<TARGET_FILE:zev>)
set_tests_properties(cli.arguments PROPERTIES LABELS quick)
set_tests_properties(cli.output_failure cli.terminal_output PROPERTIES SKIP_RETURN_CODE 77
                                                                   LABELS quick)
add_test(NAME build.plain_cmake
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/build/plain_build_test.sh ${PROJECT_SOURCE_DIR}
                 ${PROJECT_VERSION})
set_tests_properties(build.plain_cmake PROPERTIES TIMEOUT 600 LABELS infra)
add_test(NAME build.debian_package
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/build/package_test.sh ${PROJECT_SOURCE_DIR}
                 ${PROJECT_VERSION})
set_tests_properties(build.debian_package PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 LABELS infra)
