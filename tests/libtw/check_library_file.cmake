# Checks the shipped library file: exactly the five exports, its SONAME, and the description
# that a user reads back with readelf. Run as: cmake -DLIBRARY=<path to libtw.so.1.0.0.1> -P
if(NOT LIBRARY MATCHES "/libtw\\.so\\.1\\.0\\.0\\.1$")
  message(FATAL_ERROR "unexpected library file name: ${LIBRARY}")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/../exported_symbols.cmake)
exported_symbols(${LIBRARY} names)
set(expected kdev_get_debug_level kdev_get_ver kdev_set_debug_level tw_close tw_open)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exports are [${names}], expected [${expected}]")
endif()

execute_process(COMMAND readelf -d ${LIBRARY} OUTPUT_VARIABLE dynamic)
if(NOT dynamic MATCHES "Library soname: \\[libtw\\.so\\.1\\]")
  message(FATAL_ERROR "SONAME is not libtw.so.1:\n${dynamic}")
endif()

execute_process(COMMAND readelf -p .tw_file_info ${LIBRARY} OUTPUT_VARIABLE info)
foreach(line "FileDescription=Tarnwell interface library" "ProductName=Tarnwell" "FileVersion=1.0.0.1")
  string(FIND "${info}" "${line}" at)
  if(at LESS 0)
    message(FATAL_ERROR "\"${line}\" missing from section .tw_file_info:\n${info}")
  endif()
endforeach()
