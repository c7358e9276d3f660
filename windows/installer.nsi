; The Windows installer of orvantis-vnet: a per-machine install of the program and its nebula folder
; (the agent and its driver files) into Program Files\orvantis-vnet, a Start-menu shortcut, and an
; entry in "Apps & features" whose uninstaller removes what the installer put there. The user's own
; folder (.orvantis-vnet in the profile, with nebula.yml) is never touched.
;
; Made by the `installer` and `installer-test` targets of the windows build, which define:
;   VERSION        the version text, e.g. 1.0.3
;   FILE_VERSION   the same as four numbers, e.g. 1.0.3.0
;   PUBLISHER      the publisher, as the program's version resource names it
;   PROGRAM        orvantis-vnet.exe to install
;   PROGRAM_DIR    the folder of PROGRAM: a WebView2Loader.dll that the packager put there (Microsoft's
;                  loader, from its WebView2 SDK package) is installed beside the program
;   AGENT_FILES    an include with the macros ORV_INSTALL_AGENT_FILES and ORV_REMOVE_AGENT_FILES
;                  (every file of the agent folder, listed one by one)
;   END_PROCESSES  end-processes.exe, which ends the processes of given executables
;   ICON           the program's icon
;   OUTFILE        the installer to write

!if /FileExists "${NSISDIR}/Stubs/lzma_solid-amd64-unicode"
  Target amd64-unicode
!else
  ; NSIS's own Windows releases ship 32-bit stubs only; such an installer still installs into the
  ; 64-bit Program Files and writes the 64-bit registry view (see .onInit).
  !echo "no 64-bit NSIS stub here: making a 32-bit installer"
  Target x86-unicode
!endif

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "x64.nsh"
!include "${AGENT_FILES}"

!define PRODUCT "orvantis-vnet"
!define PROGRAM_FILE "orvantis-vnet.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
!define LOADER "WebView2Loader.dll"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
RequestExecutionLevel admin  ; the program itself asks for administrator rights at every start
ManifestDPIAware true
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

VIProductVersion "${FILE_VERSION}"
VIFileVersion "${FILE_VERSION}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${FILE_VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} 安装程序"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"  ; NSIS wants one

; Ends the program and the agent that run from the folder in $INSTDIR (never a process of the same
; name elsewhere), so that their files can be replaced or removed. Aborts when one keeps running.
!macro END_THIS_INSTALLS_PROCESSES un
  Function ${un}EndThisInstallsProcesses
    InitPluginsDir
    File "/oname=$PLUGINSDIR\end-processes.exe" "${END_PROCESSES}"
    nsExec::ExecToLog '"$PLUGINSDIR\end-processes.exe" "$INSTDIR\${PROGRAM_FILE}" "$INSTDIR\nebula\nebula.exe"'
    Pop $0
    ${If} $0 != 0
      MessageBox MB_ICONSTOP "无法结束正在运行的 ${PRODUCT} 或其 nebula 程序，请关闭后重试。" /SD IDOK
      Abort
    ${EndIf}
  FunctionEnd
!macroend
!insertmacro END_THIS_INSTALLS_PROCESSES ""
!insertmacro END_THIS_INSTALLS_PROCESSES "un."

; Both the installer and the uninstaller work per machine, on the 64-bit registry and folders, with
; administrator rights.
!macro PER_MACHINE_CHECKS
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "${PRODUCT} 只能在 64 位 Windows 上运行。" /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
  SetShellVarContext all
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "admin"
    MessageBox MB_ICONSTOP "需要管理员权限。" /SD IDOK
    Abort
  ${EndIf}
!macroend

Function .onInit
  !insertmacro PER_MACHINE_CHECKS
  ; Without /D: where an earlier install is, else Program Files\orvantis-vnet.
  ${If} $INSTDIR == ""
    ReadRegStr $INSTDIR HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${EndIf}
  ${If} $INSTDIR == ""
    StrCpy $INSTDIR "$PROGRAMFILES64\${PRODUCT}"
  ${EndIf}
FunctionEnd

Function un.onInit
  !insertmacro PER_MACHINE_CHECKS
FunctionEnd

; An earlier install (an older version, or this one again): its own uninstaller removes the files it
; had put there, since the agent's files differ between versions. Run in place (_?=) it returns when
; done and leaves itself, which the new uninstaller then replaces.
Function RemoveEarlierInstall
  ReadRegStr $1 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $1 == ""
  ${OrIfNot} ${FileExists} "$1\${UNINSTALLER}"
    Return
  ${EndIf}
  DetailPrint "卸载旧版本：$1"
  ExecWait '"$1\${UNINSTALLER}" /S _?=$1' $0
  ${If} $0 != 0
    MessageBox MB_ICONSTOP "无法卸载旧版本（$1）。" /SD IDOK
    Abort
  ${EndIf}
  ${If} $1 != $INSTDIR
    Delete "$1\${UNINSTALLER}"
    RMDir "$1"
  ${EndIf}
FunctionEnd

Section "${PRODUCT}"
  SetOutPath "$INSTDIR"
  Call EndThisInstallsProcesses
  Call RemoveEarlierInstall

  SetOutPath "$INSTDIR"
  File "/oname=${PROGRAM_FILE}" "${PROGRAM}"
  !if /FileExists "${PROGRAM_DIR}/${LOADER}"
    File "/oname=${LOADER}" "${PROGRAM_DIR}/${LOADER}"
  !endif
  !insertmacro ORV_INSTALL_AGENT_FILES
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  CreateShortcut "${SHORTCUT}" "$INSTDIR\${PROGRAM_FILE}" "" "$INSTDIR\${PROGRAM_FILE}" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${PROGRAM_FILE}",0'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Uninstall"
  Call un.EndThisInstallsProcesses

  Delete "$INSTDIR\${PROGRAM_FILE}"
  !if /FileExists "${PROGRAM_DIR}/${LOADER}"
    Delete "$INSTDIR\${LOADER}"
  !endif
  !insertmacro ORV_REMOVE_AGENT_FILES

  ; The shortcut and the entry belong to this folder's install only while they still name it: an
  ; uninstaller left in an old folder must not remove a newer install's.
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 == $INSTDIR
    Delete "${SHORTCUT}"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ${EndIf}

  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
SectionEnd
