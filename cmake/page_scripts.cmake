# Makes the injected page scripts that are not embedded as they stand:
#   editor_init.js        the sections of assets/scripts/editor_init/ in name
#                         order, inside one function expression called at once
#   page_error_logger.js  with the log sink's address in place of its marker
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

set(text "(function () {\n'use strict';\n")
foreach(section IN LISTS SECTIONS)
  get_filename_component(name "${section}" NAME)
  file(READ "${section}" body)
  string(APPEND text "\n// ---- ${name}\n${body}")
endforeach()
string(APPEND text "})();\n")
write_if_changed("${OUT_DIR}/editor_init.js" "${text}")

file(READ "${LOGGER}" logger)
string(REPLACE "@ZANFO_PAGE_LOG_SINK@" "${SINK}" logger "${logger}")
write_if_changed("${OUT_DIR}/page_error_logger.js" "${logger}")
