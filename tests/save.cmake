# Store files named through /proc links, by the real program and through the
# fuzz entry, confined: the names are absolute.
if(TARGET zevfuzz)
  add_test(NAME save.proc_links
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/save/proc_links_test.sh $<TARGET_FILE:zev>
                   $<TARGET_FILE:zevfuzz>)
  set_tests_properties(save.proc_links PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
endif()
