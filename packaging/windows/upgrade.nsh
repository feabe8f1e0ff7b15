; Included into the installer script that CPack makes (CPACK_NSIS_DEFINES): an upgrade goes
; into the folder of the installed version, whatever folder the user chose for it, and
; removes that version with its uninstaller; uninstalling leaves no registry key behind.

!define TARNWELL_UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarnwell"
!define TARNWELL_VENDOR_KEY "Software\Tarnwell"
!define TARNWELL_FOLDER_KEY "Software\Tarnwell\Tarnwell"

; The installed version's folder is the default one; /D= and the folder page still change it.
InstallDirRegKey HKLM "${TARNWELL_FOLDER_KEY}" ""

; Before the first page: say which version is installed where, and that it is replaced.
!define MUI_CUSTOMFUNCTION_GUIINIT TarnwellNameInstalled
Function TarnwellNameInstalled
  ReadRegStr $0 HKLM "${TARNWELL_UNINSTALL_KEY}" "UninstallString"
  StrCmp $0 "" tarnwell_none
  ReadRegStr $1 HKLM "${TARNWELL_UNINSTALL_KEY}" "DisplayVersion"
  ReadRegStr $2 HKLM "${TARNWELL_FOLDER_KEY}" ""
  MessageBox MB_OKCANCEL|MB_ICONINFORMATION \
    "Tarnwell $1 is installed in $2.$\n$\nSetup removes Tarnwell $1 and installs Tarnwell ${VERSION} in its place." \
    IDOK tarnwell_none
  Quit
tarnwell_none:
FunctionEnd

; In the install section, before the files: the installed version's own uninstaller removes
; it. Run in place (_?=), so that the new files do not race its copy in the temporary folder;
; then it cannot delete itself, so it goes here, and its folder with it when that is empty
; (the user chose another one for the upgrade).
!macro TarnwellRemoveInstalled
  ReadRegStr $0 HKLM "${TARNWELL_UNINSTALL_KEY}" "UninstallString"
  StrCmp $0 "" tarnwell_removed
  StrCpy $1 $0 1 0
  StrCmp $1 '"' 0 +2
    StrCpy $0 $0 "" 1
  StrCpy $1 $0 1 -1
  StrCmp $1 '"' 0 +2
    StrCpy $0 $0 -1
  StrLen $1 "\Uninstall.exe"
  StrCpy $2 $0 -$1
  DetailPrint "Removing the installed version from $2"
  ExecWait '"$0" /S _?=$2'
  Delete "$0"
  StrCmp $2 $INSTDIR tarnwell_removed
  RMDir "$2"
tarnwell_removed:
!macroend

; In the uninstall section, before CPack's own steps, which remove only the key below the
; vendor's and so would leave an empty HKLM\Software\Tarnwell. The Start-menu folder, which
; CPack reads from that key afterwards, has its default name, and its name as chosen is
; read from the uninstall key anyway.
!macro TarnwellForgetKeys
  DeleteRegKey SHCTX "${TARNWELL_FOLDER_KEY}"
  DeleteRegKey /ifempty SHCTX "${TARNWELL_VENDOR_KEY}"
!macroend
