# Whole sessions of the real program. The transcripts are data files that the
# runner finds when it runs. ctest lists them once per build of the runner, so
# the runner depends on the set of files: a new one is listed after the next
# build.
file(GLOB ZEV_TRANSCRIPT_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/transcripts/*)
set_source_files_properties(transcript_test.cpp PROPERTIES OBJECT_DEPENDS "${ZEV_TRANSCRIPT_FILES}")
add_executable(transcript_tests transcript_test.cpp)
target_link_libraries(transcript_tests PRIVATE zev_test_support GTest::gtest_main zev_warnings)
gtest_discover_tests(transcript_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                     PROPERTIES LABELS quick)

# Session properties that fixed text cannot show: digests recomputed from the
# printed salts, round trips, and that no password ever comes out.
add_executable(session_tests session_test.cpp)
target_link_libraries(session_tests PRIVATE zev_test_support GTest::gtest_main zev_warnings)
gtest_discover_tests(session_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS quick)
