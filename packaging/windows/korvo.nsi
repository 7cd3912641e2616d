; The Windows installer: korvo.exe for the whole machine under Program Files,
; a Start-menu shortcut, an entry among the installed programs, and the
; administrators' folder under ProgramData that an elevated client feeds its
; core from. Built by makensis with these defines:
;   VERSION  the program's version        EXE   the stripped korvo.exe
;   ICON     korvo.ico                    OUT   the installer to write
;   SIZE_KB  korvo.exe's size in KiB, for the entry's EstimatedSize
; "/S" installs and uninstalls without a window.
; A 64-bit installer, as korvo.exe is 64-bit only.
Target amd64-unicode
SetCompressor /SOLID lzma
!include LogicLib.nsh

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvo"

Name "Korvo"
OutFile "${OUT}"
Icon "${ICON}"
UninstallIcon "${ICON}"
; Program Files: only administrators can change what an elevated copy loads.
RequestExecutionLevel admin
InstallDir "$PROGRAMFILES64\Korvo"
ShowInstDetails nevershow
ShowUninstDetails nevershow
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "Korvo"
VIAddVersionKey /LANG=1033 "CompanyName" "Korvo"
VIAddVersionKey /LANG=1033 "FileDescription" "Korvo Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Korvo"

Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Shortcuts and ProgramData for all users; the 64-bit registry and paths.
!macro machineWide
  SetShellVarContext all
  SetRegView 64
!macroend

Function .onInit
  !insertmacro machineWide
FunctionEnd

Function un.onInit
  !insertmacro machineWide
FunctionEnd

Section "Korvo"
  SetOutPath "$INSTDIR"
  File "/oname=korvo.exe" "${EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\Korvo.lnk" "$INSTDIR\korvo.exe" "" "$INSTDIR\korvo.exe" 0

  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "Korvo"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "Korvo"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\korvo.exe,0"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" ${SIZE_KB}
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1

  ; The client makes its administrators' folder itself, with the folder code
  ; it uses at every elevated start: owner Administrators, a protected list
  ; for SYSTEM and Administrators, anything another user made there moved aside.
  ExecWait '"$INSTDIR\korvo.exe" --make-admin-folder' $0
  ${If} $0 != 0
    MessageBox MB_ICONSTOP "Korvo: не удалось создать папку $APPDATA\Korvo." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
SectionEnd

; Everything the installer made goes; the user's own data folder stays.
Section "Uninstall"
  Delete "$SMPROGRAMS\Korvo.lnk"
  Delete "$INSTDIR\korvo.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  RMDir /r "$APPDATA\Korvo"
  DeleteRegKey HKLM "${UNINST_KEY}"
SectionEnd
