# What `cmake --install` installs, all of it in the component zev, and the
# Debian package that CPack makes of that component (`cpack -G DEB` in a
# build of the preset plain): the executable, stripped, its manual page, the
# copyright file and the changelog. Nothing else of the build (tests, fuzz
# targets, the mutator module, libraries, headers) is installed.

# Directories made by the installation are 0755 whatever the umask, as a
# package's must be.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(ZEV_DOC_BUILD_DIR ${PROJECT_BINARY_DIR}/doc)

# Every symbol bound at start, so that the whole GOT is read-only after it
# (full RELRO), as in Debian's hardened builds.
target_link_options(zev PRIVATE LINKER:-z,now)
install(TARGETS zev RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT zev)

# zev(1), with the version put in, and the changelog, both gzipped as Debian
# keeps them; -n leaves the name and time out of the header, so that the same
# text gives the same bytes.
configure_file(${PROJECT_SOURCE_DIR}/docs/zev.1.in ${ZEV_DOC_BUILD_DIR}/zev.1 @ONLY)
set(ZEV_CHANGELOG ${CMAKE_CURRENT_LIST_DIR}/changelog)
add_custom_command(
  OUTPUT ${ZEV_DOC_BUILD_DIR}/zev.1.gz
  COMMAND gzip -9nkf zev.1
  DEPENDS ${ZEV_DOC_BUILD_DIR}/zev.1
  WORKING_DIRECTORY ${ZEV_DOC_BUILD_DIR}
  COMMENT "Compressing the manual page")
add_custom_command(
  OUTPUT ${ZEV_DOC_BUILD_DIR}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${ZEV_CHANGELOG} changelog
  COMMAND gzip -9nf changelog
  DEPENDS ${ZEV_CHANGELOG}
  WORKING_DIRECTORY ${ZEV_DOC_BUILD_DIR}
  COMMENT "Compressing the changelog")
add_custom_target(zev_docs ALL DEPENDS ${ZEV_DOC_BUILD_DIR}/zev.1.gz
                                       ${ZEV_DOC_BUILD_DIR}/changelog.gz)
# What installs zev installs these too, so they are built with it.
add_dependencies(zev zev_docs)

# The copyright file in Debian's machine-readable format, made from LICENSE:
# its copyright line gives the holders, the text after it the licence.
set(ZEV_LICENSE_FILE ${PROJECT_SOURCE_DIR}/LICENSE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZEV_LICENSE_FILE})
file(READ ${ZEV_LICENSE_FILE} ZEV_LICENSE)
if(NOT ZEV_LICENSE MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE has no line \"Copyright (c) YEAR HOLDERS\" followed by the licence")
endif()
set(ZEV_COPYRIGHT_HOLDERS "${CMAKE_MATCH_1}")
# A paragraph's lines are indented by one blank, and a blank line is " .".
string(REPLACE "\n\n" "\n.\n" ZEV_LICENSE_TEXT "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " ZEV_LICENSE_TEXT " ${ZEV_LICENSE_TEXT}")
file(WRITE ${ZEV_DOC_BUILD_DIR}/copyright
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: ${PROJECT_NAME}\n"
     "\n"
     "Files: *\n"
     "Copyright: ${ZEV_COPYRIGHT_HOLDERS}\n"
     "License: MIT\n"
     "${ZEV_LICENSE_TEXT}\n")

install(FILES ${ZEV_DOC_BUILD_DIR}/zev.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT zev)
install(FILES ${ZEV_DOC_BUILD_DIR}/copyright ${ZEV_DOC_BUILD_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT zev)

# The package. Its version is the project's; its name zev_VERSION_ARCH.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};zev;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_VENDOR "The ZEV developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tiny salted password store driven by a command language")
set(CPACK_PACKAGE_DESCRIPTION
    "zev reads commands on standard input, one a line, and keeps a store file
of user names with salted MD5 digests: it makes a store, opens it with the
administrator's password, adds, deletes, updates and checks users, lists
them, and saves the store by an atomic replace that keeps the file's owner,
group, mode and ACL. Every command is echoed, passwords masked, and answered
with a result line that gives its code, so that scripts can drive it.

Salted MD5 is a legacy digest: zev is meant for learning, teaching and
fuzzing, not for guarding real secrets.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The ZEV developers <zev-maintainers@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Read by packaging/cpack_checks.cmake, which refuses to make a package that
# would be wrong.
set(CPACK_ZEV_CHANGELOG ${ZEV_CHANGELOG})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_checks.cmake)
include(CPack)
