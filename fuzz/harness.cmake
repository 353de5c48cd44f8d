# The fuzz harness: what turns an input into a session of the product
# library and keeps every name it gives beneath a root of its own. The
# root's store files are the fixtures of tests/stores/, embedded into the
# workspace and the layout tool, so that the tests, the seeds and the
# targets open one set of files. Included from the top-level
# CMakeLists.txt, after src/library.cmake.

# The administrator password of every store-file fixture, for the code and
# tests that open one, as ZEV_FIXTURE_PASSWORD (a string literal); the scripts
# read the same file through scripts/lib.sh.
set(ZEV_FIXTURE_PASSWORD_FILE ${PROJECT_SOURCE_DIR}/tests/stores/password)
file(STRINGS ${ZEV_FIXTURE_PASSWORD_FILE} ZEV_FIXTURE_PASSWORD LIMIT_COUNT 1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZEV_FIXTURE_PASSWORD_FILE})
add_library(zev_fixture_password INTERFACE)
target_compile_definitions(zev_fixture_password INTERFACE
                           ZEV_FIXTURE_PASSWORD="${ZEV_FIXTURE_PASSWORD}")

# The store-file fixtures, built into the fuzz targets' workspace, which lays
# them out in the inputs' root.
file(GLOB ZEV_FIXTURE_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/stores/*.zev)
set(ZEV_FIXTURES_INC ${PROJECT_BINARY_DIR}/generated/zev_fixtures.inc)
add_custom_command(
  OUTPUT ${ZEV_FIXTURES_INC}
  COMMAND ${CMAKE_COMMAND} -DFIXTURE_DIR=${PROJECT_SOURCE_DIR}/tests/stores
          -DOUTPUT=${ZEV_FIXTURES_INC} -P ${PROJECT_SOURCE_DIR}/fuzz/embed_fixtures.cmake
  DEPENDS ${ZEV_FIXTURE_FILES} ${PROJECT_SOURCE_DIR}/fuzz/embed_fixtures.cmake
  COMMENT "Embedding the store-file fixtures")

# The fuzz targets' workspace (harness: no coverage feedback), and the fuzz
# entry without libFuzzer's main, for tests that call it directly.
add_library(zevfuzz_workspace OBJECT src/workspace.cpp src/fuzz_workspace.cpp src/execution_count.cpp
                                     src/root_layout.cpp ${ZEV_FIXTURES_INC})
target_include_directories(zevfuzz_workspace PRIVATE ${PROJECT_BINARY_DIR}/generated)
target_compile_options(zevfuzz_workspace PRIVATE ${ZEV_NO_COVERAGE_FLAGS})
target_link_libraries(zevfuzz_workspace PUBLIC ${ZEV_FUZZ_LIB})
target_link_libraries(zevfuzz_workspace PRIVATE zev_warnings)

add_library(zevfuzz_entry OBJECT src/zevfuzz.cpp)
target_compile_options(zevfuzz_entry PRIVATE ${ZEV_NO_COVERAGE_FLAGS})
target_link_libraries(zevfuzz_entry PUBLIC ${ZEV_FUZZ_LIB})
target_link_libraries(zevfuzz_entry PRIVATE zev_warnings)

# The targets' root laid out in a directory for `zev` (fuzz/layout.sh), from
# the workspace's own table and fixtures; built with zev, which needs it to
# replay an input.
add_executable(zevfuzz_layout fuzz/zevfuzz_layout.cpp src/root_layout.cpp ${ZEV_FIXTURES_INC})
target_include_directories(zevfuzz_layout PRIVATE src ${PROJECT_BINARY_DIR}/generated)
target_link_libraries(zevfuzz_layout PRIVATE zev_warnings)
add_dependencies(zev zevfuzz_layout)

# zevfuzz and the targets beside it, and how every one of them links.
include(fuzz/targets/targets.cmake)

