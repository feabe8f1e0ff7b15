# Writes the .def file of the simulated bus's libusb-1.0.dll: the libusb_ functions that the
# bus's archive defines, and nothing else, as libusb.map does for the Linux library.
# Run as: cmake -DARCHIVE=<libusbsim.a> -DNM=<nm> -DOUT=<libusb.def> -P
execute_process(COMMAND ${NM} -g --defined-only ${ARCHIVE} OUTPUT_VARIABLE symbols RESULT_VARIABLE r)
if(NOT r EQUAL 0)
  message(FATAL_ERROR "nm failed on ${ARCHIVE}")
endif()
string(REGEX MATCHALL " T libusb_[A-Za-z0-9_]+" names "${symbols}")
list(TRANSFORM names REPLACE "^ T " "    ")
list(REMOVE_DUPLICATES names)
list(JOIN names "\n" exports)
file(WRITE ${OUT}.new "LIBRARY \"libusb-1.0.dll\"\nEXPORTS\n${exports}\n")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
