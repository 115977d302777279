; trelk-setup.exe: installs trelk for every user of the machine, registers the
; service "trelk-svc" and removes both again. Built by build-setup.sh, which passes:
;   VERSION   the product version ("0.1.0"), VERSION4 its four-part form
;   EXE, WEBVIEW2, WIREGUARD, ICON   the files to install
;   SCRIPTS   this folder (the service scripts), OUTFILE   where the installer goes
;   COMPRESSOR (optional)   lzma by default; the test build uses zlib for speed
;
; Command line (besides NSIS's own /S):
;   /PASSIVE  progress window only: no questions, no pages, closes itself
;   /UPDATE   started by the app's self-update: start the new desktop at the end
;   /PURGE    (uninstaller) also delete the user's data folders

; The default stub is a 32-bit program; 64-bit Windows (and a 64-bit-only Wine)
; needs the amd64 one, and the 64-bit registry and Program Files with it.
Target amd64-unicode

!ifndef COMPRESSOR
  !define COMPRESSOR lzma
!endif
SetCompressor /SOLID ${COMPRESSOR}

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define PRODUCT "trelk"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\trelk"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The desktop's message-only window and the message that asks it to quit
; (src/platform/win32/desktop_win32.hpp).
!define DESKTOP_CLASS "trelk.desktop"
!define WM_TRELK_QUIT 0x8004
!define HWND_MESSAGE -3

Name "${PRODUCT}"
OutFile "${OUTFILE}"
; Fixed, admin-only: the service runs as LocalSystem and loads wireguard.dll from
; here, so the folder must never be one a user can write. .onInit resets any /D=.
InstallDir "$PROGRAMFILES64\${PRODUCT}"
RequestExecutionLevel admin
ManifestDPIAware true
ShowInstDetails nevershow
ShowUninstDetails nevershow
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION4}"
VIFileVersion "${VERSION4}"
VIAddVersionKey /LANG=1049 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1049 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1049 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1049 "FileDescription" "Установка ${PRODUCT}"
VIAddVersionKey /LANG=1049 "CompanyName" "${PRODUCT}"
VIAddVersionKey /LANG=1049 "LegalCopyright" "${PRODUCT}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

Var Passive
Var ByUpdate
Var Purge
Var ServiceFailed

!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Запустить ${PRODUCT}"
!define MUI_FINISHPAGE_RUN_FUNCTION StartDesktop
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "Russian"

; ---- helpers shared by the installer and the uninstaller ---------------------

; Asks a running desktop to quit (it then ends the boost and resumes what it
; paused, as when the player quits) and waits for its process to end.
!macro CLOSE_DESKTOP un
Function ${un}CloseDesktop
  System::Call 'user32::FindWindowExW(p ${HWND_MESSAGE}, p 0, w "${DESKTOP_CLASS}", p 0) p .r0'
  ${If} $0 P= 0
    Return
  ${EndIf}
  System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1)'
  ; SYNCHRONIZE: enough to wait for it.
  System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r1) p .r2'
  DetailPrint "Закрываем запущенный ${PRODUCT}…"
  System::Call 'user32::PostMessageW(p r0, i ${WM_TRELK_QUIT}, p 0, p 0)'
  ${If} $2 P<> 0
    System::Call 'kernel32::WaitForSingleObject(p r2, i 30000) i .r3'
    System::Call 'kernel32::CloseHandle(p r2)'
  ${EndIf}
FunctionEnd
!macroend
!insertmacro CLOSE_DESKTOP ""
!insertmacro CLOSE_DESKTOP "un."

; Runs one of the service scripts hidden; the exit code is left in $0.
!macro SERVICE_SCRIPT script args
  nsExec::ExecToLog '"$SYSDIR\cmd.exe" /c ""$INSTDIR\${script}" ${args}"'
  Pop $0
!macroend

; ---- installer ----------------------------------------------------------------

Function .onInit
  SetRegView 64
  StrCpy $INSTDIR "$PROGRAMFILES64\${PRODUCT}"
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/PASSIVE" $R1
  ${IfNot} ${Errors}
    StrCpy $Passive 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/UPDATE" $R1
  ${IfNot} ${Errors}
    StrCpy $ByUpdate 1
  ${EndIf}
FunctionEnd

Function SkipWhenPassive
  ${If} $Passive == 1
    Abort
  ${EndIf}
FunctionEnd

Function .onInstSuccess
  ${If} $ByUpdate == 1
    Call StartDesktop
  ${EndIf}
FunctionEnd

; A running program keeps its file; waits (up to 30 s) until the old trelk.exe
; can go.
Function RemoveOldExecutable
  StrCpy $1 0
  ${DoWhile} ${FileExists} "$INSTDIR\trelk.exe"
    ClearErrors
    Delete "$INSTDIR\trelk.exe"
    ${IfNot} ${Errors}
      ${Break}
    ${EndIf}
    IntOp $1 $1 + 1
    ${If} $1 > 60
      ${Break}
    ${EndIf}
    Sleep 500
  ${Loop}
FunctionEnd

; Starts trelk.exe with the token in $R0 (a primary one is made from it); $5 is
; nonzero when it started.
Function StartWithToken
  StrCpy $5 0
  ; MAXIMUM_ALLOWED, SecurityImpersonation, TokenPrimary
  System::Call 'advapi32::DuplicateTokenEx(p R0, i 0x02000000, p 0, i 2, i 1, *p .r6) i .r4'
  ${If} $4 = 0
    Return
  ${EndIf}
  System::Alloc 104
  Pop $7
  System::Call '*$7(i 104)'
  System::Alloc 24
  Pop $8
  System::Call 'advapi32::CreateProcessWithTokenW(p r6, i 0, w "$INSTDIR\trelk.exe", w "$\"$INSTDIR\trelk.exe$\"", i 0, p 0, w "$INSTDIR", p r7, p r8) i .r5'
  ${If} $5 <> 0
    System::Call '*$8(p .r9, p .r4)'
    System::Call 'kernel32::CloseHandle(p r9)'
    System::Call 'kernel32::CloseHandle(p r4)'
  ${EndIf}
  System::Free $7
  System::Free $8
  System::Call 'kernel32::CloseHandle(p r6)'
FunctionEnd

; The new desktop must run as the player, not as the elevated installer. First
; choice: the token of the player's shell (the owner of the shell window). Then
; this installer's linked, non-elevated token (Windows hands a usable one only to
; the system, so this serves where elevation is emulated). Last, a direct start,
; but only when this installer holds no split token at all, that is when there is
; no lesser identity to start it as; otherwise the app comes back at next sign-in.
Function StartDesktop
  StrCpy $5 0
  System::Call 'user32::GetShellWindow() p .r0'
  ${If} $0 P<> 0
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1)'
    ; PROCESS_QUERY_LIMITED_INFORMATION
    System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i r1) p .r2'
    ${If} $2 P<> 0
      ; TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY
      System::Call 'advapi32::OpenProcessToken(p r2, i 0xB, *p .R0) i .r4'
      ${If} $4 <> 0
        Call StartWithToken
        System::Call 'kernel32::CloseHandle(p R0)'
      ${EndIf}
      System::Call 'kernel32::CloseHandle(p r2)'
    ${EndIf}
  ${EndIf}
  ${If} $5 <> 0
    Return
  ${EndIf}
  System::Call 'kernel32::GetCurrentProcess() p .r0'
  System::Call 'advapi32::OpenProcessToken(p r0, i 0x8, *p .r1) i .r2'
  StrCpy $3 0
  ${If} $2 <> 0
    ; TokenLinkedToken (19)
    System::Call 'advapi32::GetTokenInformation(p r1, i 19, *p .R0, i 8, *i .r4) i .r2'
    ${If} $2 <> 0
      Call StartWithToken
      System::Call 'kernel32::CloseHandle(p R0)'
    ${EndIf}
    ; TokenElevationType (18): 2 = the full token of a split pair.
    System::Call 'advapi32::GetTokenInformation(p r1, i 18, *i .r3, i 4, *i .r4)'
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  ${If} $5 <> 0
    Return
  ${EndIf}
  ${If} $3 == 2
    DetailPrint "${PRODUCT} запустится при следующем входе в систему"
  ${Else}
    Exec '"$INSTDIR\trelk.exe"'
  ${EndIf}
FunctionEnd

Section "trelk"
  SetOutPath "$INSTDIR"
  ; The desktop quits first: on its way out it asks the service to take the
  ; tunnel down. Then the service stops and lets go of the executable.
  Call CloseDesktop
  nsExec::ExecToLog '"$SYSDIR\net.exe" stop trelk-svc'
  Pop $0
  Call RemoveOldExecutable

  File "/oname=trelk.exe" "${EXE}"
  File "/oname=WebView2Loader.dll" "${WEBVIEW2}"
  File "/oname=wireguard.dll" "${WIREGUARD}"
  File "/oname=trelk.ico" "${ICON}"
  File "${SCRIPTS}\install-service.cmd"
  File "${SCRIPTS}\uninstall-service.cmd"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  SetShellVarContext all
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\trelk.exe" "" "$INSTDIR\trelk.ico" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\trelk.ico"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" "$\"$INSTDIR\uninstall.exe$\""
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" "$\"$INSTDIR\uninstall.exe$\" /S"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

  ; Registered (or, on an upgrade, reconfigured) and started exactly as the
  ; script does it by hand.
  !insertmacro SERVICE_SCRIPT "install-service.cmd" '"$INSTDIR\trelk.exe"'
  ${If} $0 != 0
    StrCpy $ServiceFailed 1
    DetailPrint "Служба trelk-svc не запустилась (код $0)"
    ; 1 and 2 are NSIS's own (cancelled, aborted).
    SetErrorLevel 3
    ${IfNot} ${Silent}
    ${AndIf} $Passive != 1
      MessageBox MB_ICONEXCLAMATION|MB_OK "Служба trelk-svc не запустилась (код $0). Ускорение будет работать, только если запустить ${PRODUCT} от имени администратора."
    ${EndIf}
  ${EndIf}
  ${If} $Passive == 1
    SetAutoClose true
  ${EndIf}
SectionEnd

; ---- uninstaller ---------------------------------------------------------------

Function un.onInit
  SetRegView 64
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/PURGE" $R1
  ${IfNot} ${Errors}
    StrCpy $Purge 1
  ${EndIf}
FunctionEnd

Section "Uninstall"
  Call un.CloseDesktop
  ${If} ${FileExists} "$INSTDIR\uninstall-service.cmd"
    !insertmacro SERVICE_SCRIPT "uninstall-service.cmd" ""
  ${EndIf}

  Delete "$INSTDIR\trelk.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\wireguard.dll"
  Delete "$INSTDIR\trelk.ico"
  Delete "$INSTDIR\install-service.cmd"
  Delete "$INSTDIR\uninstall-service.cmd"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  SetShellVarContext all
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"

  ; The player's own entries: autostart, and the data folders only when asked.
  SetShellVarContext current
  DeleteRegValue HKCU "${RUN_KEY}" "trelk"
  ${If} $Purge != 1
  ${AndIfNot} ${Silent}
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "Удалить также настройки и данные ${PRODUCT} (вход, ключи, профиль)?" /SD IDNO IDNO keep
    StrCpy $Purge 1
    keep:
  ${EndIf}
  ${If} $Purge == 1
    RMDir /r "$APPDATA\app.trelk.client"
    RMDir /r "$LOCALAPPDATA\app.trelk.client"
  ${EndIf}
SectionEnd
