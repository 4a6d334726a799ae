# Writes the build description of the program: run at every build so the
# date and the source revision are those of the build itself.
#   cmake -DOUT=file -DSRC=dir -DCOMPILER="g++ 12.2.0" -DTARGET="linux/amd64" -P build_info.cmake
string(TIMESTAMP built "%a, %d %b %Y %H:%M:%S +0000" UTC)
execute_process(COMMAND git -C "${SRC}" rev-parse HEAD
                OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT rev MATCHES "^[0-9a-f]+$")
  set(rev "0000000000000000000000000000000000000000")
endif()
set(text "# Built ${built} with ${COMPILER} ${TARGET} at ${rev}")
set(content "// Generated at build time by cmake/build_info.cmake.\n#include \"agents/tq-vitess-metrics/build_info.h\"\nnamespace tq::vitess {\nconst char kBuildVersion[] = \"${text}\";\n}  // namespace tq::vitess\n")
# Rewrite only on change so an unchanged build does not relink.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
string(REGEX REPLACE "# Built [^\"]* with" "" old_tail "${old}")
string(REGEX REPLACE "# Built [^\"]* with" "" new_tail "${content}")
if(NOT old_tail STREQUAL new_tail)
  file(WRITE "${OUT}" "${content}")
endif()
