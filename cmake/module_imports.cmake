# Writes the dynamic list of an executable that loads the GTK module: every
# symbol the module leaves undefined, so the executable exports just the part
# of the core the module links against (the toolkit's symbols in the list are
# not the executable's and change nothing).
execute_process(COMMAND ${NM} -D --undefined-only ${MODULE}
                OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} could not read ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(out "{\n")
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*[A-Za-z][ \t]+([^ \t@]+)")
    string(APPEND out "  \"${CMAKE_MATCH_1}\";\n")
  endif()
endforeach()
string(APPEND out "};\n")
file(WRITE ${OUT}.tmp "${out}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
