# The macOS bundle's Info.plist, rendered from packaging/macos/Info.plist.in.
# The bundle uses it as it is; on Linux the tests render the same file and
# read it back, so a broken template shows up before anyone builds on a Mac.
include_guard(GLOBAL)

set(NORVEL_BUNDLE_IDENTIFIER com.norvel.desktop)
set(NORVEL_BUNDLE_NAME NorvelVPN)
# The bundle is named after the product (NorvelVPN.app), and so is its executable.
set(NORVEL_BUNDLE_EXECUTABLE NorvelVPN)

function(norvel_render_info_plist output)
  if(CMAKE_OSX_DEPLOYMENT_TARGET)
    set(NORVEL_MACOS_MINIMUM ${CMAKE_OSX_DEPLOYMENT_TARGET})
  else()
    # The oldest macOS that Qt 6.4 supports.
    set(NORVEL_MACOS_MINIMUM 11.0)
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/packaging/macos/Info.plist.in ${output} @ONLY)
endfunction()
