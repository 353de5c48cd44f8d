# Writes the store-file fixtures into a C++ include file, so that the fuzz
# targets carry them and lay them out in every input's working directory
# without a layout step on the runner's side.
#
# Usage: cmake -DFIXTURE_DIR=tests/stores -DOUTPUT=zev_fixtures.inc -P fuzz/embed_fixtures.cmake
#
# The include declares the record `zev_fixture` and defines ZEV_FIXTURES, a
# constexpr array of {name, contents, size} rows, one per *.zev file of FIXTURE_DIR in name order. The file is
# rewritten only when its text changes, so a build that runs this every time
# recompiles nothing when the fixtures are as they were.
# 3.16: the cmake of the OSS-Fuzz build image (Ubuntu 20.04), where
# .clusterfuzzlite/build.sh runs this; nothing here needs a later one.
cmake_minimum_required(VERSION 3.16)

if(NOT DEFINED FIXTURE_DIR OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "usage: cmake -DFIXTURE_DIR=DIR -DOUTPUT=FILE -P embed_fixtures.cmake")
endif()

get_filename_component(FIXTURE_DIR "${FIXTURE_DIR}" ABSOLUTE)
get_filename_component(OUTPUT "${OUTPUT}" ABSOLUTE)
file(GLOB fixtures RELATIVE "${FIXTURE_DIR}" "${FIXTURE_DIR}/*.zev")
list(SORT fixtures)
if(fixtures STREQUAL "")
  message(FATAL_ERROR "no *.zev fixtures in ${FIXTURE_DIR}")
endif()

set(text "// Generated from the store-file fixtures by fuzz/embed_fixtures.cmake; do not edit.\n")
string(APPEND text "// The fixtures' bytes, laid out by name in the fuzz targets' root.\n")
string(APPEND text "struct zev_fixture {\n  const char *name;\n  const unsigned char *contents;\n  size_t size;\n};\n")
set(rows "")
set(index 0)
foreach(name IN LISTS fixtures)
  if(NOT name MATCHES "^[A-Za-z0-9_.-]+$")
    message(FATAL_ERROR "fixture name not plain: ${name}")
  endif()
  file(READ "${FIXTURE_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  # One byte per "0x.., "; a trailing zero keeps an empty fixture a valid array.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(twelve "")
  foreach(i RANGE 11)
    string(APPEND twelve "0x[0-9a-f][0-9a-f],")
  endforeach()
  string(REGEX REPLACE "(${twelve})" "\\1\n    " bytes "${bytes}")
  string(APPEND text "constexpr unsigned char ZEV_FIXTURE_${index}[] = {\n    ${bytes}0};\n")
  string(APPEND rows "    {\"${name}\", ZEV_FIXTURE_${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND text "constexpr zev_fixture ZEV_FIXTURES[] = {\n${rows}};\n")

if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
