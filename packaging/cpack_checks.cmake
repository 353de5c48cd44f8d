# CPack reads this before making each package (CPACK_PROJECT_CONFIG_FILE)
# and stops at a package that would be wrong, where CPack itself goes on:
# - without dpkg-shlibdeps, a Debian package would silently depend on
#   nothing;
# - a changelog whose latest entry is not the package's version would
#   describe another release.
if(CPACK_GENERATOR STREQUAL "DEB")
  # Found as CPack finds it: an executable file (CMP0109's NEW behaviour).
  cmake_policy(PUSH)
  cmake_policy(SET CMP0109 NEW)
  find_program(ZEV_DPKG_SHLIBDEPS dpkg-shlibdeps)
  cmake_policy(POP)
  if(NOT ZEV_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "zev: dpkg-shlibdeps is missing, without which the package would depend "
                        "on nothing; install Debian's dpkg-dev: bash scripts/deps.sh package")
  endif()
  file(STRINGS "${CPACK_ZEV_CHANGELOG}" ZEV_LATEST_ENTRY LIMIT_COUNT 1)
  if(NOT ZEV_LATEST_ENTRY MATCHES "^zev \\(${CPACK_PACKAGE_VERSION}\\) ")
    message(FATAL_ERROR "zev: the latest entry of ${CPACK_ZEV_CHANGELOG} is not version "
                        "${CPACK_PACKAGE_VERSION}: \"${ZEV_LATEST_ENTRY}\"")
  endif()
endif()
