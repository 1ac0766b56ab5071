# Makes the injected page scripts that are not embedded as they stand, each
# one function expression called at once:
#   editor_init.js        the sections of assets/scripts/editor_init/ in name order
#   bridge_host.js        assets/scripts/mcp_host/channel.js, then bridge.js
#   live_host.js          assets/scripts/mcp_host/channel.js, then live.js
#   page_error_logger.js  as it stands, with the log sink's address in place of its marker
# Files are replaced only when their text changes.
function(write_if_changed path text)
  set(old "")
  if(EXISTS "${path}")
    file(READ "${path}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${path}" "${text}")
  endif()
endfunction()

function(join_sections out)
  set(text "(function () {\n'use strict';\n")
  foreach(section IN LISTS ARGN)
    get_filename_component(name "${section}" NAME)
    file(READ "${section}" body)
    string(APPEND text "\n// ---- ${name}\n${body}")
  endforeach()
  string(APPEND text "})();\n")
  write_if_changed("${OUT_DIR}/${out}" "${text}")
endfunction()

join_sections(editor_init.js ${SECTIONS})
join_sections(bridge_host.js "${HOST_DIR}/channel.js" "${HOST_DIR}/bridge.js")
join_sections(live_host.js "${HOST_DIR}/channel.js" "${HOST_DIR}/live.js")

file(READ "${LOGGER}" logger)
string(REPLACE "@ZANFO_PAGE_LOG_SINK@" "${SINK}" logger "${logger}")
write_if_changed("${OUT_DIR}/page_error_logger.js" "${logger}")
