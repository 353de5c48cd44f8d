# The program's arguments, its output failures and what it shows a terminal,
# and the build with no preset and no options in a scratch directory of its
# own (configure, build, run, install).
add_test(NAME cli.arguments
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cli/arguments_test.sh $<TARGET_FILE:zev>
                 ${PROJECT_VERSION})
# A file that reports a lost write only at its close, for standard error,
# forced by a preloaded shim.
add_library(zev_late_error_shim MODULE cli/late_error_shim.cpp)
# The shim stays out of the sanitizers, whose runtime zev itself carries.
set_target_properties(zev_late_error_shim PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "")
target_link_libraries(zev_late_error_shim PRIVATE zev_warnings ${CMAKE_DL_LIBS})
add_test(NAME cli.output_failure
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cli/output_failure_test.sh $<TARGET_FILE:zev>
                 $<TARGET_FILE:zev_late_error_shim>)
add_test(NAME cli.terminal_output
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cli/terminal_output_test.sh $<TARGET_FILE:zev>)
set_tests_properties(cli.arguments PROPERTIES LABELS quick)
set_tests_properties(cli.output_failure cli.terminal_output PROPERTIES SKIP_RETURN_CODE 77
                                                                   LABELS quick)
add_test(NAME build.plain_cmake
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/build/plain_build_test.sh ${PROJECT_SOURCE_DIR}
                 ${PROJECT_VERSION})
set_tests_properties(build.plain_cmake PROPERTIES TIMEOUT 600 LABELS infra)
