# The lab (scripts/lab.py): every bench at one trial and one job on stand-in
# builds, each with a failing trial; and every kind of report rendered in
# headless Chromium from a recorded results folder, its screenshots kept in
# the build tree (lab-screenshots/).
find_program(ZEV_DEBIAN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(ZEV_DEBIAN_PYTHON)
  add_test(NAME lab.benches COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/lab/benches_test.sh)
  set_tests_properties(lab.benches PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 400 LABELS quick)

  add_test(NAME lab.report_in_browser
           COMMAND ${ZEV_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/lab/report_browser_test.py
                   ${CMAKE_BINARY_DIR}/lab-screenshots)
  set_tests_properties(lab.report_in_browser PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120
                                                        LABELS quick)
endif()
