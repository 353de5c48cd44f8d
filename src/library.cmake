# The product: the store, the session and the file layer as one library,
# zev_lib (and zev_lib_fuzz, the same units with libFuzzer's coverage
# feedback, which the fuzz targets link), and the program zev over it.
# Included from the top-level CMakeLists.txt, so paths are the tree's.

# The unit that no fuzzing build instruments for coverage: the digest's
# straight-line code would fill the maps with counters that guide nothing.
# Both libraries take this one build of it. AFL++'s compiler wrapper
# instruments whatever it compiles, and its denylist misses the templates a
# unit instantiates, so these units, and the harness (fuzz/harness.cmake),
# are compiled past its pass.
if(CMAKE_CXX_COMPILER MATCHES "afl-")
  set(ZEV_NO_COVERAGE_FLAGS --afl-noopt)
endif()
add_library(zev_unmapped OBJECT src/md5.cpp)
target_include_directories(zev_unmapped PUBLIC src)
target_compile_options(zev_unmapped PRIVATE ${ZEV_NO_COVERAGE_FLAGS})
target_link_libraries(zev_unmapped PRIVATE zev_warnings)

# Uninstrumented objects are linked with inline functions of their own.
include(fuzz/private_inlines.cmake)

add_library(zev_lib STATIC
  src/commands.cpp
  src/core.cpp
  src/file.cpp
  src/output.cpp
  src/resolve.cpp
  src/utils.cpp
  src/validation.cpp)
zev_link_private_inlines(zev_lib zev_unmapped)
target_include_directories(zev_lib PUBLIC src)
target_link_libraries(zev_lib PRIVATE zev_warnings)
target_link_libraries(zev_lib PUBLIC ${ZEV_BSD_LIBRARIES})

# The same units once more with libFuzzer's coverage feedback, for the fuzz
# target and the tests that drive its entry; zev and the other tests link the
# plain zev_lib. ZEV_FUZZ_LIB names whichever library the fuzz entry links:
# with the caller's flags, which every unit takes alike, that is zev_lib.
if(ZEV_FUZZER AND NOT ZEV_CALLER_FLAGS)
  get_target_property(ZEV_LIB_SOURCES zev_lib SOURCES)
  add_library(zev_lib_fuzz STATIC ${ZEV_LIB_SOURCES})
  add_dependencies(zev_lib_fuzz zev_unmapped_private)
  target_include_directories(zev_lib_fuzz PUBLIC src)
  target_compile_options(zev_lib_fuzz PRIVATE -fsanitize=fuzzer-no-link)
  target_link_libraries(zev_lib_fuzz PRIVATE zev_warnings)
  # Whatever links the instrumented code links the runtime of its hooks too.
  target_link_options(zev_lib_fuzz INTERFACE -fsanitize=fuzzer-no-link)
  target_link_libraries(zev_lib_fuzz PUBLIC ${ZEV_BSD_LIBRARIES})
  set(ZEV_FUZZ_LIB zev_lib_fuzz)
else()
  set(ZEV_FUZZ_LIB zev_lib)
endif()

add_executable(zev src/zev_main.cpp)
target_link_libraries(zev PRIVATE zev_lib)
target_link_libraries(zev PRIVATE zev_warnings)
target_compile_definitions(zev PRIVATE ZEV_VERSION="${PROJECT_VERSION}")
# zev, its manual page and its documents, and their Debian package.
include(packaging/package.cmake)

