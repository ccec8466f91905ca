# Writes a Qt resource file listing every file of the built page under the
# prefix /ui, then compiles it with rcc. Run at build time, because the page's
# file names carry content hashes only known after the page is built.
#   -DDIST=<built page> -DQRC=<qrc to write> -DOUT=<cpp to write> -DRCC=<rcc>
file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)
set(text "<RCC>\n  <qresource prefix=\"/ui\">\n")
foreach(f IN LISTS files)
  string(APPEND text "    <file alias=\"${f}\">${DIST}/${f}</file>\n")
endforeach()
string(APPEND text "  </qresource>\n</RCC>\n")
file(WRITE "${QRC}.tmp" "${text}")
file(COPY_FILE "${QRC}.tmp" "${QRC}" ONLY_IF_DIFFERENT)
execute_process(COMMAND "${RCC}" --name ui --output "${OUT}" "${QRC}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "rcc failed for ${QRC}")
endif()
