# Checks that the shared-library build of the bus exports every function that <libusb.h>
# declares, and nothing else, so that any libusb program finds all it links against.
# Run as: cmake -DLIBRARY=<libusb-1.0.so.0> -DHEADER=<libusb.h> -P check_exports.cmake
# Left out on purpose: none. Functions without meaning here give libusb's documented error.
file(READ ${HEADER} header)
# Declarations read "<type> LIBUSB_CALL libusb_name(": the header's inline helpers and the
# callback types ("(LIBUSB_CALL *name)") do not.
string(REGEX MATCHALL "LIBUSB_CALL[ \t\n]+libusb_[a-z0-9_]+[ \t\n]*\\(" declarations "${header}")
set(declared "")
foreach(d IN LISTS declarations)
  string(REGEX MATCH "libusb_[a-z0-9_]+" name "${d}")
  list(APPEND declared ${name})
endforeach()
list(REMOVE_DUPLICATES declared)
list(SORT declared)
list(LENGTH declared count)
if(count LESS 80)
  message(FATAL_ERROR "only ${count} declarations found in ${HEADER}: is it libusb's header?")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/../exported_symbols.cmake)
exported_symbols(${LIBRARY} exported)

set(missing ${declared})
list(REMOVE_ITEM missing ${exported})
set(extra ${exported})
list(REMOVE_ITEM extra ${declared})
if(missing OR extra)
  message(FATAL_ERROR "declared but not exported: [${missing}]\nexported but not declared: [${extra}]")
endif()
message(STATUS "${count} functions declared and exported")
