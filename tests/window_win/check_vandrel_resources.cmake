# cmake -DPROGRAM=Vandrel.exe -DWINDRES=... -P check_vandrel_resources.cmake: Vandrel.exe's
# resources as Windows reads them from the file, taken apart by windres: the dialog template
# with its exact styles, font and controls in tab order, the two 256-colour icons, the version
# block that the title is built from, and the manifest without dependencies.
execute_process(COMMAND ${WINDRES} -i ${PROGRAM} -O rc OUTPUT_VARIABLE rc RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "windres cannot read ${PROGRAM}")
endif()

set(expected
  [[102 DIALOGEX 0, 0, 360, 113
STYLE 0x90ca00c0
EXSTYLE 0x40200
CAPTION "Vandrel"
FONT 10, "Courier New", 400, 0, 0
BEGIN
  CONTROL "", 1000, "LISTBOX", 0x50a10101, 7, 7, 165, 64
  CONTROL "", 1001, "MSCTLS_PROGRESS32", 0x50800000, 7, 90, 270, 16
  CONTROL "", 1002, "EDIT", 0x50810080, 7, 74, 270, 13
  CONTROL "Load Image", 1003, "BUTTON", 0x50018000, 282, 74, 71, 14
  CONTROL "Update Firmware", 1004, "BUTTON", 0x50018000, 282, 91, 71, 14
END]]
  # 32 x 32 and 16 x 16, 0 (256) colours, 8 bits per pixel, one image each
  [[133 14 /* RT_GROUP_ICON */]]
  [["\040\040\000\000", 1, 8,]]
  [[134 14 /* RT_GROUP_ICON */]]
  [["\020\020\000\000", 1, 8,]]
  [[1 VERSIONINFO
 FILEVERSION 1, 0, 0, 0
 PRODUCTVERSION 1, 0, 0, 0
 FILEFLAGSMASK 0x3f
 FILEOS 0x4
 FILETYPE 0x1
]]
  [[BLOCK "040904e4"]]
  [[VALUE "FileDescription", "Heliomar FW Updater"]]
  [[VALUE "FileVersion", "1.1.6.0"]]
  [[VALUE "InternalName", "Vandrel.exe"]]
  [[VALUE "OriginalFilename", "Vandrel.exe"]]
  [[VALUE "ProductVersion", "1.0.0.0"]]
  [[VALUE "Translation", 0x409, 1252]]
  [[1 24 /* RT_MANIFEST */]]
  [[<assembly xmlns=""urn:schemas-microsoft-com:asm.v1"" manifestVersion=""1.0"">\n"]])
set(failed "")
foreach(part IN LISTS expected)
  string(FIND "${rc}" "${part}" at)
  if(at EQUAL -1)
    string(APPEND failed "missing:\n${part}\n")
  endif()
endforeach()
# Neither a string table of the program's own nor a dependency in the manifest.
if(rc MATCHES "STRINGTABLE|dependentAssembly")
  string(APPEND failed "a string table or a manifest dependency\n")
endif()
if(failed)
  message(FATAL_ERROR "${failed}--- the resources as windres reads them:\n${rc}")
endif()
message(STATUS "the dialog template, the icons, the version block and the manifest are as expected")
