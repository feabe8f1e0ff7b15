# Included by the -P scripts that check a shared library's exports.
# exported_symbols(LIBRARY OUT): the names of the symbols that LIBRARY defines for others to
# link against, sorted, into the list OUT.
function(exported_symbols library out)
  execute_process(COMMAND nm -D --defined-only ${library} OUTPUT_VARIABLE symbols RESULT_VARIABLE r)
  if(NOT r EQUAL 0)
    message(FATAL_ERROR "nm failed on ${library}")
  endif()
  string(REGEX MATCHALL "[^ \n]+\n" names "${symbols}")
  list(TRANSFORM names STRIP)
  list(SORT names)
  set(${out} ${names} PARENT_SCOPE)
endfunction()
