# Checks libtw.dll as Windows sees the file, without running it: exactly the five exports
# (objdump's export table) and the version resource (windres turns it back into its source).
# Run as: cmake -DLIBRARY=<libtw.dll> -DOBJDUMP=<objdump> -DWINDRES=<windres> -P
execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE headers RESULT_VARIABLE r)
if(NOT r EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${LIBRARY}")
endif()
# The names follow "[Ordinal/Name Pointer] Table", one "[ n] name" line each.
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)*" table "${headers}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" names "${table}")
list(TRANSFORM names REPLACE "^\\[ *[0-9]+\\] " "")
list(SORT names)
set(expected kdev_get_debug_level kdev_get_ver kdev_set_debug_level tw_close tw_open)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exports are [${names}], expected [${expected}]")
endif()

execute_process(COMMAND ${WINDRES} -i ${LIBRARY} -O rc OUTPUT_VARIABLE resource RESULT_VARIABLE r)
if(NOT r EQUAL 0)
  message(FATAL_ERROR "windres cannot read the resources of ${LIBRARY}")
endif()
foreach(line
    "FILEVERSION 1, 0, 0, 1"
    "PRODUCTVERSION 1, 0, 0, 1"
    "VALUE \"FileDescription\", \"Tarnwell interface library\""
    "VALUE \"ProductName\", \"Tarnwell\""
    "VALUE \"FileVersion\", \"1.0.0.1\""
    "VALUE \"ProductVersion\", \"1.0.0.1\"")
  string(FIND "${resource}" "${line}" at)
  if(at LESS 0)
    message(FATAL_ERROR "'${line}' missing from the version resource:\n${resource}")
  endif()
endforeach()

# twcmd.exe binds libtw at load time: its import table names libtw.dll and the four functions
# it calls.
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE headers RESULT_VARIABLE r)
string(REGEX MATCH "DLL Name: libtw\\.dll\n([^\n]*\n)*" imports "${headers}")
string(REGEX REPLACE "\n[ \t]*\n.*" "" imports "${imports}") # up to the block's end
string(REGEX MATCHALL "[0-9a-f]+[ \t]+[0-9]+[ \t]+[A-Za-z_]+" rows "${imports}")
list(TRANSFORM rows REPLACE ".*[ \t]" "")
list(SORT rows)
set(expected kdev_get_ver kdev_set_debug_level tw_close tw_open)
if(NOT rows STREQUAL expected)
  message(FATAL_ERROR "${PROGRAM} imports [${rows}] from libtw.dll, expected [${expected}]:\n${imports}")
endif()
