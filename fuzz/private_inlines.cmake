# Objects built without coverage instrumentation (the fuzz targets' harness,
# the digest) hold their own copies of the inline functions and
# templates they use: std::string's members, std::string_view's, and so on.
# The linker keeps one copy of each such function for the whole program,
# whichever object it meets first, and the library's calls then run the
# chosen copy; an uninstrumented one hides those edges from the fuzzer, and
# which one wins depends on the order of the link line alone. So each such
# object is linked as a copy in which those functions have names of its own
# (private_inlines_rename.cmake): the object's calls keep running its own
# uninstrumented code, the library's run the library's instrumented code.
set(ZEV_PRIVATE_INLINES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/private_inlines_rename.cmake)
if(NOT CMAKE_NM OR NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "nm and objcopy (binutils' or LLVM's) are needed: CMake found "
                      "nm '${CMAKE_NM}', objcopy '${CMAKE_OBJCOPY}'")
endif()

# zev_link_private_inlines(TARGET OBJECT-LIBRARY...): TARGET links the
# copies of each object library's objects (C++ sources), in place of
# $<TARGET_OBJECTS:OBJECT-LIBRARY>.
function(zev_link_private_inlines target)
  foreach(library IN LISTS ARGN)
    if(NOT TARGET ${library}_private)
      zev_make_private_inlines(${library})
    endif()
    get_target_property(objects ${library}_private ZEV_OBJECTS)
    target_sources(${target} PRIVATE ${objects})
    add_dependencies(${target} ${library}_private)
  endforeach()
endfunction()

# The copies of LIBRARY's objects, made by one target, LIBRARY_private, so
# that the targets that link them never make them at once.
function(zev_make_private_inlines library)
  set(dir ${PROJECT_BINARY_DIR}/private_inlines/${library})
  get_target_property(sources ${library} SOURCES)
  set(outputs "")
  foreach(source IN LISTS sources)
    if(source MATCHES "\\.cpp$")
      get_filename_component(name ${source} NAME)
      list(APPEND outputs ${dir}/${name}.o)
    endif()
  endforeach()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DOBJCOPY=${CMAKE_OBJCOPY}
            "-DOBJECTS=$<TARGET_OBJECTS:${library}>" -DOUTPUT_DIR=${dir}
            -P ${ZEV_PRIVATE_INLINES_SCRIPT}
    DEPENDS ${library} $<TARGET_OBJECTS:${library}> ${ZEV_PRIVATE_INLINES_SCRIPT}
    COMMENT "Giving ${library}'s inline functions names of its own"
    VERBATIM)
  add_custom_target(${library}_private DEPENDS ${outputs})
  set_target_properties(${library}_private PROPERTIES ZEV_OBJECTS "${outputs}")
endfunction()
