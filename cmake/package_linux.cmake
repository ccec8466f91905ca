# The Debian package (scripts/package runs CPack on the ci build). Installed
# layout: everything the program loads in /usr/lib/norvel-desktop (the program,
# norvel-web.so, binaries/ and geo/), where it finds them beside itself; a link
# in /usr/bin; the menu entry, icons and AppStream data where desktops look.
include_guard(GLOBAL)

set(NORVEL_PACKAGE_MAINTAINER "NorvelVPN <support@norvelvpn.example>" CACHE STRING
  "Maintainer field of the Debian package")
# When this version was released: the package's changelog and release notes carry it.
set(NORVEL_RELEASE_DATE 2026-12-15)

set(NORVEL_LIB_DIR lib/norvel-desktop)
set(NORVEL_PACKAGE_FILES ${CMAKE_BINARY_DIR}/package-files)
set(NORVEL_LINUX_PACKAGING ${CMAKE_SOURCE_DIR}/packaging/linux)
set(NORVEL_APP_ID com.norvel.desktop)

# The files made for the package, apart from the program: the release notes
# and the icon in the sizes desktops pick from.
find_program(NORVEL_PYTHON3 python3 REQUIRED)
execute_process(
  COMMAND ${NORVEL_PYTHON3} -c
    "import datetime, email.utils, sys; d = datetime.datetime.fromisoformat(sys.argv[1]).replace(tzinfo=datetime.timezone.utc); print(email.utils.format_datetime(d))"
    ${NORVEL_RELEASE_DATE}
  OUTPUT_VARIABLE NORVEL_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
configure_file(${NORVEL_LINUX_PACKAGING}/changelog.in ${NORVEL_PACKAGE_FILES}/changelog @ONLY)
configure_file(${NORVEL_LINUX_PACKAGING}/${NORVEL_APP_ID}.metainfo.xml.in
  ${NORVEL_PACKAGE_FILES}/${NORVEL_APP_ID}.metainfo.xml @ONLY)
file(CREATE_LINK ../${NORVEL_LIB_DIR}/norvel-desktop ${NORVEL_PACKAGE_FILES}/norvel-desktop SYMBOLIC)

configure_file(${NORVEL_LINUX_PACKAGING}/norvel-desktop.1 ${NORVEL_PACKAGE_FILES}/norvel-desktop.1
  COPYONLY)

find_program(GZIP gzip REQUIRED)
# -n: no name or time stamp inside, so the same text gives the same bytes.
set(NORVEL_PACKAGE_OUTPUTS)
foreach(name changelog norvel-desktop.1)
  add_custom_command(OUTPUT ${NORVEL_PACKAGE_FILES}/${name}.gz
    COMMAND ${GZIP} -9nkf ${NORVEL_PACKAGE_FILES}/${name}
    DEPENDS ${NORVEL_PACKAGE_FILES}/${name} VERBATIM)
  list(APPEND NORVEL_PACKAGE_OUTPUTS ${NORVEL_PACKAGE_FILES}/${name}.gz)
endforeach()

set(NORVEL_ICON_SVG ${NORVEL_LINUX_PACKAGING}/${NORVEL_APP_ID}.svg)
set(NORVEL_ICON_SIZES 16 24 32 48 64 128 256)
find_program(RSVG_CONVERT rsvg-convert)
if(RSVG_CONVERT)
  foreach(size IN LISTS NORVEL_ICON_SIZES)
    set(png ${NORVEL_PACKAGE_FILES}/icons/${size}x${size}/${NORVEL_APP_ID}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${NORVEL_PACKAGE_FILES}/icons/${size}x${size}
      COMMAND ${RSVG_CONVERT} --width ${size} --height ${size} --output ${png} ${NORVEL_ICON_SVG}
      DEPENDS ${NORVEL_ICON_SVG} VERBATIM)
    list(APPEND NORVEL_PACKAGE_OUTPUTS ${png})
    install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
  endforeach()
else()
  message(WARNING "rsvg-convert missing (run scripts/setup): the package gets the scalable icon only")
endif()
add_custom_target(norvel_package_files ALL DEPENDS ${NORVEL_PACKAGE_OUTPUTS})

# Directories the package makes get the usual modes whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# CPack installs without building everything first (the tests and benchmarks
# are no part of the package); scripts/package builds what goes in.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS norvel-desktop RUNTIME DESTINATION ${NORVEL_LIB_DIR})
install(TARGETS norvel_web LIBRARY DESTINATION ${NORVEL_LIB_DIR}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# binaries/ and geo/, empty unless scripts/package --resources filled them.
install(DIRECTORY ${NORVEL_PACKAGE_RESOURCES}/ DESTINATION ${NORVEL_LIB_DIR} USE_SOURCE_PERMISSIONS)
install(FILES ${NORVEL_PACKAGE_FILES}/norvel-desktop DESTINATION bin)
install(FILES ${NORVEL_LINUX_PACKAGING}/${NORVEL_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${NORVEL_PACKAGE_FILES}/${NORVEL_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${NORVEL_ICON_SVG} DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${NORVEL_LINUX_PACKAGING}/copyright ${NORVEL_PACKAGE_FILES}/changelog.gz
  DESTINATION share/doc/norvel-desktop)
install(FILES ${NORVEL_PACKAGE_FILES}/norvel-desktop.1.gz DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME norvel-desktop)
set(CPACK_PACKAGE_VENDOR NorvelVPN)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client of the NorvelVPN proxy service")
set(CPACK_PACKAGE_DESCRIPTION "Signs in to a NorvelVPN account and connects with one click: it downloads
the account's subscription, runs the proxy engine on loopback ports and points
the system proxy at it. It stays in the system tray, keeps the connection
alive, lists and tests nodes, and covers the account's plans, orders,
tickets, invitations and devices.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${NORVEL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies: see deb_depends.cmake. Beyond the linked libraries (whose
# shlibs also bring the web engine's helper process): Qt's X11/Wayland
# platform plugins, and xdg-open for links and the update installer.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/deb_depends.cmake)
set(CPACK_NORVEL_SHLIBDEPS_DIR ${NORVEL_PACKAGE_FILES}/shlibdeps)
# The build tree's files (CPack's own configuration knows no target paths).
set(CPACK_NORVEL_SHLIBDEPS_BINARIES ${CMAKE_BINARY_DIR}/norvel-desktop ${CMAKE_BINARY_DIR}/norvel-web.so)
set(CPACK_NORVEL_EXTRA_DEPENDS "qt6-qpa-plugins, xdg-utils")
include(CPack)
