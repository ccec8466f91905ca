# The macOS application bundle, NorvelVPN.app: the program in Contents/MacOS,
# the web module in Contents/PlugIns (where shell/web_module_loader.cpp looks
# for it) and the operator's engine and geo data in Contents/Resources/binaries
# and geo (where main.cpp's resource_dir points). Signed on install when an
# identity is set.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/macos_info_plist.cmake)

set(NORVEL_CODESIGN_IDENTITY "" CACHE STRING
  "codesign identity for the bundle, e.g. 'Developer ID Application: …'; empty: not signed")
set(NORVEL_ENTITLEMENTS ${CMAKE_SOURCE_DIR}/packaging/macos/norvel-desktop.entitlements
  CACHE FILEPATH "Entitlements the program is signed with")

set(NORVEL_INFO_PLIST ${CMAKE_BINARY_DIR}/macos/Info.plist)
norvel_render_info_plist(${NORVEL_INFO_PLIST})
set_target_properties(norvel-desktop PROPERTIES
  MACOSX_BUNDLE ON
  OUTPUT_NAME ${NORVEL_BUNDLE_EXECUTABLE}
  MACOSX_BUNDLE_INFO_PLIST ${NORVEL_INFO_PLIST}
  MACOSX_BUNDLE_GUI_IDENTIFIER ${NORVEL_BUNDLE_IDENTIFIER}
  MACOSX_BUNDLE_BUNDLE_NAME ${NORVEL_BUNDLE_NAME}
  MACOSX_BUNDLE_BUNDLE_VERSION ${PROJECT_VERSION}
  MACOSX_BUNDLE_SHORT_VERSION_STRING ${PROJECT_VERSION})

# A run from the build tree finds the web module where the installed bundle has it.
add_custom_command(TARGET norvel-desktop POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_BUNDLE_CONTENT_DIR:norvel-desktop>/PlugIns
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:norvel_web>
    $<TARGET_BUNDLE_CONTENT_DIR:norvel-desktop>/PlugIns/
  VERBATIM)

set(NORVEL_BUNDLE_CONTENTS ${NORVEL_BUNDLE_NAME}.app/Contents)
install(TARGETS norvel-desktop BUNDLE DESTINATION .)
install(TARGETS norvel_web LIBRARY DESTINATION ${NORVEL_BUNDLE_CONTENTS}/PlugIns)
install(DIRECTORY ${NORVEL_PACKAGE_RESOURCES}/ DESTINATION ${NORVEL_BUNDLE_CONTENTS}/Resources
  USE_SOURCE_PERMISSIONS)

if(NORVEL_CODESIGN_IDENTITY)
  find_program(NORVEL_CODESIGN codesign REQUIRED)
  # Inside out: the nested code first, the bundle (which seals it) last.
  install(CODE "
    set(bundle \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${NORVEL_BUNDLE_NAME}.app\")
    file(GLOB nested \"\${bundle}/Contents/PlugIns/*\" \"\${bundle}/Contents/Resources/binaries/*\")
    foreach(item IN LISTS nested ITEMS \"\${bundle}\")
      execute_process(COMMAND \"${NORVEL_CODESIGN}\" --force --timestamp --options runtime
        --entitlements \"${NORVEL_ENTITLEMENTS}\" --sign \"${NORVEL_CODESIGN_IDENTITY}\" \"\${item}\"
        COMMAND_ERROR_IS_FATAL ANY)
    endforeach()")
endif()
