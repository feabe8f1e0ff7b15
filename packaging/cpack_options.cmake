# Read by cpack for each generator. A Debian package takes its summary from the first line
# of its component's description; without this the project's summary would be put in front
# of every one of them.
if(CPACK_GENERATOR STREQUAL "DEB")
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
endif()
