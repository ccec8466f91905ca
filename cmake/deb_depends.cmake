# Run by cpack before it packs (CPACK_PROJECT_CONFIG_FILE): the Debian
# package's dependencies, read by dpkg-shlibdeps from the libraries the program
# and its web module link, plus what no linked library pulls in. Done here
# rather than through CPack's own shlibdeps switch, which would also give the
# package ldconfig scripts for the web module in /usr/lib/norvel-desktop, a
# private module no other program links.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
# dpkg-shlibdeps wants a source package around the files it reads.
file(MAKE_DIRECTORY "${CPACK_NORVEL_SHLIBDEPS_DIR}/debian")
file(TOUCH "${CPACK_NORVEL_SHLIBDEPS_DIR}/debian/control")
set(arguments -O)
foreach(binary IN LISTS CPACK_NORVEL_SHLIBDEPS_BINARIES)
  list(APPEND arguments -e${binary})
endforeach()
execute_process(COMMAND dpkg-shlibdeps ${arguments}
  WORKING_DIRECTORY "${CPACK_NORVEL_SHLIBDEPS_DIR}"
  OUTPUT_VARIABLE found ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT found MATCHES "^shlibs:Depends=([^\n]+)")
  message(FATAL_ERROR "dpkg-shlibdeps failed (${status}): ${errors}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}, ${CPACK_NORVEL_EXTRA_DEPENDS}")
