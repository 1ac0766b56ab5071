# Run by `cmake --install`: the desktop entries, whose Exec lines name the
# executable under the prefix chosen at install time. Expects ZANFO_BUNDLE_ID
# and ZANFO_DATA_SOURCE (the data folder) and writes into ZANFO_DATA_BUILD.
set(exe "${CMAKE_INSTALL_PREFIX}/bin/zanfo-pdf")
# Quoted whole (desktop-entry rules): \ " ` $ escaped, % doubled, then \ as a
# string escape.
string(REPLACE "\\" "\\\\" exe_q "${exe}")
foreach(c "\"" "`" "$")
  string(REPLACE "${c}" "\\${c}" exe_q "${exe_q}")
endforeach()
string(REPLACE "%" "%%" exe_q "${exe_q}")
string(REPLACE "\\" "\\\\" exe_q "${exe_q}")
set(ZANFO_EXEC "\"${exe_q}\"")
file(MAKE_DIRECTORY "${ZANFO_DATA_BUILD}")
configure_file("${ZANFO_DATA_SOURCE}/zanfo-pdf.desktop.in" "${ZANFO_DATA_BUILD}/${ZANFO_BUNDLE_ID}.desktop" @ONLY)
configure_file("${ZANFO_DATA_SOURCE}/zanfo-pdf-link.desktop.in" "${ZANFO_DATA_BUILD}/${ZANFO_BUNDLE_ID}.link.desktop" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
     FILES "${ZANFO_DATA_BUILD}/${ZANFO_BUNDLE_ID}.desktop" "${ZANFO_DATA_BUILD}/${ZANFO_BUNDLE_ID}.link.desktop")
