# CPack's pre-build script: signs the staged programs and DLLs (sign.sh), for each package.
file(GLOB_RECURSE binaries "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.exe" "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.dll")
if(binaries)
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/sign.sh ${binaries} COMMAND_ERROR_IS_FATAL ANY)
endif()
