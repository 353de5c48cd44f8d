# The planted bugs of fuzz/bugs/ (scripts/bugs.sh): every patch applies to the
# tree as it is, alone and with the others; the targets and the program as
# built here hold no canary; and two bugs a day, chosen by the date, are built
# from a patched copy and their proofs of concept checked, against this
# build's targets as the shipped ones.
add_test(NAME bugs.patches_apply
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/bugs/patches_apply_test.sh)
set_tests_properties(bugs.patches_apply PROPERTIES LABELS quick)

if(TARGET zevfuzz AND TARGET zevfuzz_grammar AND TARGET zevfuzz_store)
  add_test(NAME bugs.no_canary_shipped
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/bugs/no_canary_shipped_test.sh
                   $<TARGET_FILE:zevfuzz> $<TARGET_FILE:zevfuzz_grammar>
                   $<TARGET_FILE:zevfuzz_store> $<TARGET_FILE:zev>)
  set_tests_properties(bugs.no_canary_shipped PROPERTIES LABELS quick)

  add_test(NAME bugs.check_of_the_day
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/bugs/check_of_the_day_test.sh
                   $<TARGET_FILE_DIR:zevfuzz> ${CMAKE_BINARY_DIR}/bugs)
  set_tests_properties(bugs.check_of_the_day PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600
                                                   LABELS infra)
endif()

# The canary against its reader: a probe with two canaries, run with and
# without ZEV_CANARY_TABLE (no fuzz target runs).
add_test(NAME bugs.canary_table
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/bugs/canary_table_test.sh ${CMAKE_CXX_COMPILER})
set_tests_properties(bugs.canary_table PROPERTIES SKIP_RETURN_CODE 77 LABELS quick)

# The verdict on one run through a bug build (scripts/bugs_verdict.py), on
# logs whose verdicts are known.
find_program(ZEV_PYTHON python3)
if(ZEV_PYTHON)
  add_test(NAME bugs.verdict
           COMMAND ${ZEV_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/bugs/verdict_test.py)
  set_tests_properties(bugs.verdict PROPERTIES LABELS quick)
endif()

# The time-to-bug report on a campaign whose answers are known, under Debian's
# interpreter, which has the matplotlib and SciPy that the lab installs.
find_program(ZEV_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT ZEV_SYSTEM_PYTHON)
  find_program(ZEV_SYSTEM_PYTHON python3)
endif()
if(ZEV_SYSTEM_PYTHON)
  add_test(NAME bugs.report
           COMMAND ${ZEV_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/bugs/report_test.py)
  set_tests_properties(bugs.report PROPERTIES SKIP_RETURN_CODE 77 LABELS quick)
endif()
