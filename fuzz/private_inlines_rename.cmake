# Copies objects into OUTPUT_DIR (under their own file names) with every weak
# C++ function they define renamed NAME.uncovered: their inline functions and
# template instances, which the linker would otherwise take as the program's
# one copy for every caller (private_inlines.cmake says why). The object's
# own calls follow the new names; demanglers show them as "[clone
# .uncovered]".
#
# Usage: cmake -DNM=nm -DOBJCOPY=objcopy -DOBJECTS=a.o;b.o -DOUTPUT_DIR=DIR
#              -P fuzz/private_inlines_rename.cmake
cmake_minimum_required(VERSION 3.16)

foreach(variable NM OBJCOPY OBJECTS OUTPUT_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "usage: cmake -DNM=nm -DOBJCOPY=objcopy -DOBJECTS=a.o;b.o "
                        "-DOUTPUT_DIR=DIR -P private_inlines_rename.cmake")
  endif()
endforeach()

file(MAKE_DIRECTORY ${OUTPUT_DIR})
foreach(object IN LISTS OBJECTS)
  get_filename_component(name ${object} NAME)
  execute_process(COMMAND ${NM} --defined-only ${object} OUTPUT_VARIABLE symbols
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} could not list ${object}")
  endif()
  # Lines of "ADDRESS W NAME": W is a weak symbol that is no data object.
  string(REGEX MATCHALL "[^\n]* W _Z[^\n]*" weak "${symbols}")
  set(renames "")
  foreach(line IN LISTS weak)
    string(REGEX REPLACE ".* W " "" symbol "${line}")
    string(APPEND renames "${symbol} ${symbol}.uncovered\n")
  endforeach()
  set(map ${OUTPUT_DIR}/${name}.renames)
  file(WRITE ${map} "${renames}")
  execute_process(COMMAND ${OBJCOPY} --redefine-syms=${map} ${object} ${OUTPUT_DIR}/${name}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJCOPY} could not copy ${object}")
  endif()
endforeach()
