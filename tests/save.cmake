# Store files named through /proc links, by the real program and through the
# fuzz entry, confined: the names are absolute.
if(TARGET zevfuzz)
  add_test(NAME save.proc_links
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/save/proc_links_test.sh $<TARGET_FILE:zev>
                   $<TARGET_FILE:zevfuzz>)
  set_tests_properties(save.proc_links PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180 LABELS quick)
endif()

# A save with no room left on an ext4 disk, which grows a file even when its
# fallocate fails, leaves the store file as it was.
add_test(NAME save.full_disk COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/save/full_disk_test.sh
                                     $<TARGET_FILE:zev>)
set_tests_properties(save.full_disk PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180 LABELS quick)

# What one library call cannot show: two `zev` sessions over one store file,
# sessions that meet a descriptor or file-size limit, a bind mount or no
# /proc, and saves by named temporary files, forced by a preloaded shim.
add_library(zev_save_shim MODULE save/save_shim.cpp)
# The shim stays out of the sanitizers, whose runtime zev itself carries.
set_target_properties(zev_save_shim PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "")
target_include_directories(zev_save_shim PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zev_save_shim PRIVATE zev_warnings ${CMAKE_DL_LIBS})

add_executable(save_tests save/sessions_test.cpp)
target_link_libraries(save_tests PRIVATE zev_test_support zev_fixture_password GTest::gtest_main
                                         zev_warnings)
target_compile_definitions(save_tests PRIVATE ZEV_SAVE_SHIM="$<TARGET_FILE:zev_save_shim>")
add_dependencies(save_tests zev_save_shim)
gtest_discover_tests(save_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS quick)

# Another user's links and files in a shared sticky directory, and a replaced
# store's ACL and attributes, with a second user through setpriv.
add_test(NAME save.owners COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/save/owners_test.sh
                                  $<TARGET_FILE:zev>)
set_tests_properties(save.owners PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS quick)

# Pairs of sessions saving one store at once: the loser hears "changed".
add_test(NAME save.race COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/save/race_test.sh $<TARGET_FILE:zev>)
set_tests_properties(save.race PROPERTIES TIMEOUT 180 LABELS quick)

# Saves into append-only and immutable directories, on tmpfs and ext4, in a
# mount namespace of the test's own: refused before anything is named.
add_test(NAME save.attributes
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/save/attributes_test.sh $<TARGET_FILE:zev>
                 $<TARGET_FILE:zev_save_shim>)
set_tests_properties(save.attributes PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS quick)
