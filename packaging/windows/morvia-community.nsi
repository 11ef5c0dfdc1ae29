; The Windows setup: a per-user install (no elevation) into
; %LOCALAPPDATA%\Programs\Morvia Community, with a Start-menu shortcut, an
; entry in the user's list of installed programs and the uninstaller
; unins000.exe next to the client, which the client's tray hands over to.
;
; With /ALLUSERS, a per-machine install instead: into
; %ProgramFiles%\Morvia Community, the shortcut in every user's Start menu,
; the list entry under HKLM and HKLM\SOFTWARE\Morvia\Community naming the
; folder (what tells the client, the per-user setup and the MSI that the
; machine has its copy). Only this mode asks for elevation. Its folder gets
; an access list of its own as it is made (administrators and the system
; change it, everyone else reads and runs), whatever the folder it is made
; in passes on; its finish page starts the client as the desktop's own user
; (through the shell), never from this elevated setup; and its uninstaller
; runs elevated only from folders that only administrators can write. Settings,
; sign-ins, logs and the web view's data stay per user in both modes. The
; two modes refuse to overlap: a per-user setup on a machine with the
; per-machine copy (or the MSI's) says so and changes nothing, and the other
; way round for the user who runs it.
;
; /WAITFORCLIENT=<seconds> waits that long for a running client to end
; before asking (silently: exit code 3), as the update helper passes it.
;
; Built by the `dist` target (windowsapp/CMakeLists.txt), which defines:
;   VERSION      the CMake project version, e.g. 1.0.0
;   VERSION4     the same with four parts, for the version resource
;   MUTEX_NAME   the client's single-instance mutex
;   CLIENT_EXE   the built morvia-community.exe
;   SITE_DIR     the application files (app.py, static\, media\)
;   LICENSE_FILE the licence text
;   ICON         the application icon
;   OUTFILE      where the setup is written
;
; Exit codes: 0 done; 1 cancelled by the user; 2 the folder is not ours or
; could not be replaced, or the other mode's copy is installed (nothing
; changed); 3 the client is running (nothing changed).

Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma

!define PRODUCT "Morvia Community"
!define PUBLISHER "Morvia"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\MorviaCommunity"
; Written by both per-machine installers (this setup with /ALLUSERS, the MSI).
!define MACHINE_KEY "SOFTWARE\Morvia\Community"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define UNINSTALLER "unins000.exe"
!define QUIET_ARGS "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART"
!define ERROR_ALREADY_EXISTS 183
; Written first into every folder this setup creates: what tells a
; leftover of an interrupted run from someone else's folder of that name.
!define SETUP_MARK "morvia-setup.txt"
; The per-machine folder's access list (SDDL), set as it is made and
; protected from what the folder above it passes on: full control for the
; system and administrators, read and run for users and for app containers
; (as under Program Files). Nobody else can put a file beside the client.
!define MACHINE_FOLDER_ACL "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICI;0x1200a9;;;S-1-15-2-1)(A;OICI;0x1200a9;;;S-1-15-2-2)"
; The folder the elevated per-machine uninstaller works from: the system's
; and the administrators' alone.
!define ADMIN_ONLY_ACL "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"
; Made under $WINDIR\Temp for the per-machine uninstaller's working copy.
!define UNINSTALL_COPY_PREFIX "morvia-uninstall-"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An upgrade goes where the installed copy is.
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION4}"
VIFileVersion "${VERSION4}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (c) 2026 Morvia Community developers"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!define MUI_FINISHPAGE_RUN_FUNCTION StartClient

!insertmacro MUI_PAGE_LICENSE "${LICENSE_FILE}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
; (Taken by the next page only: defined right before it.)
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishPageShow
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Takes the client's single-instance mutex into $9, as a running client
; holds it. While the setup holds it no client can start, so nothing it
; replaces or removes is in use. The handle closes when the setup ends.
; Leaves ${ERROR_ALREADY_EXISTS} in $0 when a client runs.
!macro TakeClientLock
  System::Call 'kernel32::CreateMutexW(p 0, i 0, w "${MUTEX_NAME}") p .r9 ?e'
  Pop $0
!macroend

; Waits until no client runs, or ends the setup with exit code 3: first
; for $8 half-seconds (the client's tray passes /WAITFORCLIENT=<seconds>
; to the uninstaller, as it hands over and quits), then by asking; silent
; runs (and /SUPPRESSMSGBOXES) do not ask.
!macro RequireClientStopped
  StrCpy $7 0
  ${Do}
    !insertmacro TakeClientLock
    ${If} $0 <> ${ERROR_ALREADY_EXISTS}
      ${Break}
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r9)'
    ${If} $7 < $8
      IntOp $7 $7 + 1
      Sleep 500
      ${Continue}
    ${EndIf}
    ${IfNot} ${Cmd} `MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} is running.$\n$\nQuit it from its icon in the notification area (Quit Morvia), then choose Retry." /SD IDCANCEL IDRETRY`
      SetErrorLevel 3
      Quit
    ${EndIf}
  ${Loop}
!macroend

Var PerMachine
; 1 in the per-machine uninstaller's working copy under $WINDIR\Temp.
Var UninstallCopy

; Makes the folder $R8 (its parent exists) with the access list $R9 (SDDL)
; in one step, so nothing can be put into it before it is locked. $R7: 1 when
; made; 0 when not (it exists already, no such parent, a bad list).
!macro DefineMakeLockedFolder PREFIX
Function ${PREFIX}MakeLockedFolder
  Push $0
  Push $1
  Push $2
  StrCpy $R7 0
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w R9, i 1, *p .r1, p 0) i .r0'
  ${If} $0 <> 0
    ; SECURITY_ATTRIBUTES (x64): nLength, padding, the descriptor, bInheritHandle, padding.
    System::Call '*(i 24, i 0, p r1, i 0, i 0) p .r2'
    System::Call 'kernel32::CreateDirectoryW(w R8, p r2) i .r0'
    ${If} $0 <> 0
      StrCpy $R7 1
    ${EndIf}
    System::Free $2
    System::Call 'kernel32::LocalFree(p r1)'
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro DefineMakeLockedFolder ""
!insertmacro DefineMakeLockedFolder "un."

; $R7: the account (string SID) of the process handle $R8's token; "" when
; it cannot be read.
Function TokenAccount
  Push $0
  Push $1
  Push $2
  Push $3
  StrCpy $R7 ""
  System::Call 'advapi32::OpenProcessToken(p R8, i 8, *p .r1) i .r0'
  ${If} $0 <> 0
    System::Call 'advapi32::GetTokenInformation(p r1, i 1, p 0, i 0, *i .r2)'
    ${If} $2 > 0
      System::Alloc $2
      Pop $3
      System::Call 'advapi32::GetTokenInformation(p r1, i 1, p r3, i r2, *i .r2) i .r0'
      ${If} $0 <> 0
        ; TOKEN_USER starts with the SID's address.
        System::Call '*$3(p .r2)'
        System::Call 'advapi32::ConvertSidToStringSidW(p r2, *p .r2) i .r0'
        ${If} $0 <> 0
          System::Call '*$2(&w256 .R7)'
          System::Call 'kernel32::LocalFree(p r2)'
        ${EndIf}
      ${EndIf}
      System::Free $3
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; $R6: 1 when the desktop's shell (the process of the shell window) runs as
; the account this setup runs as, else 0 (no shell window, another account,
; or it cannot be told). An administrator who typed their own credentials
; into the elevation prompt is another account: the client is not theirs to
; start in this user's session.
Function DesktopShellIsOurs
  Push $0
  Push $1
  Push $R8
  Push $R7
  StrCpy $R6 0
  System::Call 'user32::GetShellWindow() p .r0'
  ${If} $0 P<> 0
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1)'
    ; PROCESS_QUERY_LIMITED_INFORMATION
    System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i r1) p .r0'
    ${If} $0 P<> 0
      StrCpy $R8 $0
      Call TokenAccount
      StrCpy $1 $R7
      System::Call 'kernel32::CloseHandle(p r0)'
      System::Call 'kernel32::GetCurrentProcess() p .R8'
      Call TokenAccount
      ${If} $1 != ""
      ${AndIf} $1 == $R7
        StrCpy $R6 1
      ${EndIf}
    ${EndIf}
  ${EndIf}
  Pop $R7
  Pop $R8
  Pop $1
  Pop $0
FunctionEnd

; $8: half-seconds to wait for a running client, from /WAITFORCLIENT=
; (seconds, at most ten minutes); anything that is not a number counts as none.
!macro ReadWaitForClient
  StrCpy $8 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/WAITFORCLIENT=" $R1
  ${IfNot} ${Errors}
    IntOp $8 $R1 * 2
    ${If} $8 > 1200
      StrCpy $8 1200
    ${EndIf}
  ${EndIf}
!macroend

Function .onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/ALLUSERS" $R1
  ${If} ${Errors}
    StrCpy $PerMachine 0
  ${Else}
    StrCpy $PerMachine 1
  ${EndIf}
  ${If} $PerMachine = 1
    ; Elevation only for this mode: without it, ask for it by starting
    ; this setup again elevated, and leave the work to that one.
    UserInfo::GetAccountType
    Pop $R2
    ${If} $R2 != "Admin"
      ExecShellWait "runas" "$EXEPATH" "$R0"
      Quit
    ${EndIf}
    SetShellVarContext all
    ; The default folder, unless /D= named another or a copy is there.
    ${If} $INSTDIR == "$LOCALAPPDATA\Programs\${PRODUCT}"
      ReadRegStr $R3 HKLM "${MACHINE_KEY}" "InstallLocation"
      ${If} $R3 != ""
        StrCpy $INSTDIR $R3
      ${Else}
        StrCpy $INSTDIR "$PROGRAMFILES64\${PRODUCT}"
      ${EndIf}
    ${EndIf}
    ReadRegStr $R3 HKCU "${UNINST_KEY}" "InstallLocation"
    ${If} $R3 != ""
      StrCpy $R0 "${PRODUCT} is installed for your account only, in $R3.$\n$\nRemove it (Settings > Apps) before installing it for all users."
      Call Fail
    ${EndIf}
  ${Else}
    SetShellVarContext current
    ReadRegStr $R3 HKLM "${MACHINE_KEY}" "InstallLocation"
    ${If} $R3 == ""
      ReadRegStr $R3 HKLM "${UNINST_KEY}" "InstallLocation"
    ${EndIf}
    ${If} $R3 != ""
      StrCpy $R0 "${PRODUCT} is installed for all users of this computer, in $R3.$\n$\nIt is kept current by whoever installed it; nothing was changed."
      Call Fail
    ${EndIf}
  ${EndIf}
  !insertmacro ReadWaitForClient
  !insertmacro RequireClientStopped
FunctionEnd

; Sets $R1 to 1 when the folder $R0 holds nothing but what this setup puts
; there and the log folder the client keeps in it (or does not exist), else
; to 0. A folder that also holds anything else is not this setup's to
; replace or remove, even when a copy of the client is among its files.
Function OnlyOurFilesIn
  Push $R2
  Push $R3
  StrCpy $R1 1
  ClearErrors
  FindFirst $R2 $R3 "$R0\*"
  ${DoUntil} ${Errors}
    ${If} $R3 != "."
    ${AndIf} $R3 != ".."
    ${AndIf} $R3 != "morvia-community.exe"
    ${AndIf} $R3 != "${UNINSTALLER}"
    ${AndIf} $R3 != "app.py"
    ${AndIf} $R3 != "static"
    ${AndIf} $R3 != "media"
    ${AndIf} $R3 != "LICENSE.txt"
    ${AndIf} $R3 != "windowsapp"
    ${AndIf} $R3 != "${SETUP_MARK}"
      StrCpy $R1 0
    ${EndIf}
    FindNext $R2 $R3
  ${Loop}
  FindClose $R2
  Pop $R3
  Pop $R2
FunctionEnd

; A leftover of an interrupted earlier run ($R0: the .new or .old folder) is
; removed; a folder of that name this setup did not make (no mark, or files
; that are not ours) ends the setup with nothing changed.
Function RemoveLeftover
  ${If} ${FileExists} "$R0\*.*"
    Call OnlyOurFilesIn
    ${If} $R1 <> 1
    ${OrIfNot} ${FileExists} "$R0\${SETUP_MARK}"
      StrCpy $R0 "$R0 is in the way: ${PRODUCT} did not make it, so it is left as it is.$\n$\nMove or rename it, then run the setup again."
      Call Fail
    ${EndIf}
    RMDir /r "$R0"
  ${ElseIf} ${FileExists} "$R0"
    StrCpy $R0 "$R0 is in the way: it is a file, not a folder of ${PRODUCT}.$\n$\nMove or rename it, then run the setup again."
    Call Fail
  ${EndIf}
FunctionEnd

; The per-machine setup runs elevated: a client it started itself would run
; with the administrator's token in this user's session. Its "Start" box is
; offered only when the desktop's shell runs as the same account (an
; administrator's elevated setup, not another account's credentials), and
; then the shell starts the client.
Function FinishPageShow
  ${If} $PerMachine = 1
    Call DesktopShellIsOurs
    ${If} $R6 <> 1
      SendMessage $mui.FinishPage.Run ${BM_SETCHECK} ${BST_UNCHECKED} 0
      ShowWindow $mui.FinishPage.Run ${SW_HIDE}
    ${EndIf}
  ${EndIf}
FunctionEnd

Function StartClient
  ; The client takes the lock itself.
  System::Call 'kernel32::CloseHandle(p r9)'
  ${If} $PerMachine = 1
    ; explorer.exe given a program hands it to the desktop's running shell
    ; and ends: the client starts with the shell's (the signed-in user's,
    ; unelevated) token. Checked again: the shell may have changed since
    ; the page was shown.
    Call DesktopShellIsOurs
    ${If} $R6 = 1
      Exec '"$WINDIR\explorer.exe" "$INSTDIR\morvia-community.exe"'
    ${EndIf}
  ${Else}
    Exec '"$INSTDIR\morvia-community.exe"'
  ${EndIf}
FunctionEnd

Function Fail
  ; $R0: the message. Nothing of the installed copy has changed.
  MessageBox MB_OK|MB_ICONSTOP "$R0" /SD IDOK
  SetErrorLevel 2
  Quit
FunctionEnd

Section "Install"
  ${If} $PerMachine = 1
    SetShellVarContext all
  ${Else}
    SetShellVarContext current
  ${EndIf}
  ; Only a folder that is empty or holds nothing but this client's files
  ; may be replaced.
  RMDir "$INSTDIR"
  StrCpy $R0 "$INSTDIR"
  Call OnlyOurFilesIn
  ${If} $R1 <> 1
    StrCpy $R0 "$INSTDIR already holds other files.$\n$\nChoose an empty folder for ${PRODUCT}."
    Call Fail
  ${EndIf}

  ; The new copy goes into a folder beside the old one and replaces it by
  ; renaming, so a failure at any point leaves the old copy whole. Leftovers
  ; of an interrupted earlier run go first.
  StrCpy $R0 "$INSTDIR.new"
  Call RemoveLeftover
  StrCpy $R0 "$INSTDIR.old"
  Call RemoveLeftover
  ${If} $PerMachine = 1
    ; NSIS makes folders with what the folder above passes on: under Program
    ; Files that lets users only read, but a folder given with /D= may sit
    ; where users can write. The new copy's folder gets its own list, set as
    ; it is made (the rename below keeps it, and the files inherit it).
    ${GetParent} "$INSTDIR" $R8
    CreateDirectory "$R8"
    StrCpy $R8 "$INSTDIR.new"
    StrCpy $R9 "${MACHINE_FOLDER_ACL}"
    Call MakeLockedFolder
    ${If} $R7 <> 1
      StrCpy $R0 "${PRODUCT} could not make the folder $INSTDIR.new."
      Call Fail
    ${EndIf}
  ${EndIf}
  SetOutPath "$INSTDIR.new"
  FileOpen $0 "$INSTDIR.new\${SETUP_MARK}" w
  FileWrite $0 "Made by the ${PRODUCT} setup. Its uninstaller removes this folder.$\r$\n"
  FileClose $0
  File "${CLIENT_EXE}"
  File "${SITE_DIR}/app.py"
  File /r "${SITE_DIR}/static"
  File /r "${SITE_DIR}/media"
  File "/oname=LICENSE.txt" "${LICENSE_FILE}"
  WriteUninstaller "$INSTDIR.new\${UNINSTALLER}"
  ; The log the old copy kept in its folder moves along.
  ${If} ${FileExists} "$INSTDIR\windowsapp\morvia-windowsapp.log"
    CreateDirectory "$INSTDIR.new\windowsapp"
    CopyFiles /SILENT "$INSTDIR\windowsapp\morvia-windowsapp.log" "$INSTDIR.new\windowsapp"
  ${EndIf}
  ; A folder that is the working directory cannot be renamed.
  SetOutPath "$TEMP"
  ${If} ${FileExists} "$INSTDIR\*.*"
    ClearErrors
    Rename "$INSTDIR" "$INSTDIR.old"
    ${If} ${Errors}
      RMDir /r "$INSTDIR.new"
      StrCpy $R0 "${PRODUCT} could not replace $INSTDIR: a file in it is in use.$\n$\nClose what uses it and run the setup again."
      Call Fail
    ${EndIf}
  ${EndIf}
  ClearErrors
  Rename "$INSTDIR.new" "$INSTDIR"
  ${If} ${Errors}
    Rename "$INSTDIR.old" "$INSTDIR"
    RMDir /r "$INSTDIR.new"
    StrCpy $R0 "${PRODUCT} could not be placed in $INSTDIR."
    Call Fail
  ${EndIf}
  RMDir /r "$INSTDIR.old"

  SetOutPath "$INSTDIR"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\morvia-community.exe" "" "$INSTDIR\morvia-community.exe" 0

  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayIcon" '"$INSTDIR\morvia-community.exe",0'
  WriteRegStr SHCTX "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  ${If} $PerMachine = 1
    ; In place (_?=, last and unquoted): NSIS would otherwise copy the
    ; uninstaller into the %TEMP% of whoever starts it before it runs.
    WriteRegStr SHCTX "${UNINST_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}" _?=$INSTDIR'
    WriteRegStr SHCTX "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" ${QUIET_ARGS} _?=$INSTDIR'
  ${Else}
    WriteRegStr SHCTX "${UNINST_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
    WriteRegStr SHCTX "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" ${QUIET_ARGS}'
  ${EndIf}
  WriteRegDWORD SHCTX "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD SHCTX "${UNINST_KEY}" "EstimatedSize" "$0"
  ${If} $PerMachine = 1
    WriteRegStr HKLM "${MACHINE_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${MACHINE_KEY}" "InstalledBy" "setup"
  ${EndIf}
SectionEnd

; The uninstaller. Silent with /VERYSILENT or /SILENT (the client's tray
; passes /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /WAITFORCLIENT=60) as well
; as NSIS's own /S; there is never a restart, so /NORESTART needs nothing.
; The elevated uninstaller of the per-machine copy runs from that copy's
; folder (in place) or from a folder it makes under $WINDIR\Temp with an
; access list of its own, never from a folder a user can write: a user's
; program could swap the file there before the administrator consents.
Function un.onInit
  ; The per-machine copy is the one HKLM names; it is removed for the
  ; machine (elevated), the per-user one for this account.
  StrCpy $PerMachine 0
  StrCpy $UninstallCopy 0
  SetShellVarContext current
  ${GetParameters} $R0
  ReadRegStr $R3 HKLM "${MACHINE_KEY}" "InstallLocation"
  ${If} $R3 == $INSTDIR
    StrCpy $PerMachine 1
    UserInfo::GetAccountType
    Pop $R2
    ${If} $R2 != "Admin"
      ; This process may be NSIS's copy in this user's %TEMP%: elevated is
      ; the installed uninstaller, in place.
      ExecShellWait "runas" "$R3\${UNINSTALLER}" "$R0 _?=$R3"
      Quit
    ${EndIf}
    ${If} $EXEPATH == "$R3\${UNINSTALLER}"
      ; In place, elevated: a running program cannot remove itself, so a
      ; copy in a folder of the administrators' own does the work, and this
      ; one ends at once so that the copy can remove it.
      System::Call 'kernel32::GetCurrentProcessId() i .r1'
      System::Call 'kernel32::GetTickCount() i .r2'
      StrCpy $R8 "$WINDIR\Temp\${UNINSTALL_COPY_PREFIX}$1-$2"
      StrCpy $R9 "${ADMIN_ONLY_ACL}"
      Call un.MakeLockedFolder
      ClearErrors
      ${If} $R7 = 1
        CopyFiles /SILENT "$EXEPATH" "$R8\${UNINSTALLER}"
      ${EndIf}
      ${If} $R7 <> 1
      ${OrIf} ${Errors}
        RMDir /r "$R8"
        MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} could not prepare its removal in $WINDIR\Temp; nothing was changed." /SD IDOK
        SetErrorLevel 2
        Quit
      ${EndIf}
      Exec '"$R8\${UNINSTALLER}" $R0 _?=$R3'
      ; Handed over (Quit alone here would say "aborted": 2).
      SetErrorLevel 0
      Quit
    ${EndIf}
    StrLen $R4 "$WINDIR\Temp\${UNINSTALL_COPY_PREFIX}"
    StrCpy $R4 $EXEDIR $R4
    ${If} $R4 == "$WINDIR\Temp\${UNINSTALL_COPY_PREFIX}"
      StrCpy $UninstallCopy 1
    ${EndIf}
    SetShellVarContext all
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/VERYSILENT" $R1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/SILENT" $R1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  ; Seconds to wait for the client to end, at most ten minutes; anything
  ; that is not a number counts as none.
  StrCpy $8 0
  ClearErrors
  ${GetOptions} $R0 "/WAITFORCLIENT=" $R1
  ${IfNot} ${Errors}
    IntOp $8 $R1 * 2
    ${If} $8 > 1200
      StrCpy $8 1200
    ${EndIf}
  ${EndIf}
  !insertmacro RequireClientStopped
  ${If} $PerMachine = 1
    ${IfNot} ${Cmd} `MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "Remove ${PRODUCT} from this computer, for all users?$\n$\nEach user's settings, sign-ins and web view data stay in their own account." /SD IDYES IDYES`
      SetErrorLevel 1
      Quit
    ${EndIf}
  ${ElseIfNot} ${Cmd} `MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "Remove ${PRODUCT} from this Windows account?$\n$\nThis also removes its saved desktop login, its settings and the web view's data (cookies) for this account." /SD IDYES IDYES`
    SetErrorLevel 1
    Quit
  ${EndIf}
FunctionEnd

Section "Uninstall"
  ; What the client left for this user first and the list entry last, so an
  ; uninstall that stops half-way can be run again from the list.
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "MorviaCommunity"
  DeleteRegValue HKCU "${RUN_KEY}" "MorviaWindows"
  ${If} $PerMachine = 0
    ; The saved desktop login and settings; other files in the folder stay.
    Delete "$APPDATA\morvia\credentials.*.bin"
    Delete "$APPDATA\morvia\proxy-sign-in.bin"
    Delete "$APPDATA\morvia\chat.settings"
    Delete "$APPDATA\morvia\update-feed-published.txt"
    RMDir "$APPDATA\morvia"
    ; The web view's data (cookies, cache), the per-user log and icon.
    RMDir /r "$LOCALAPPDATA\morvia\WebView2"
    Delete "$LOCALAPPDATA\morvia\morvia-windowsapp.log"
    Delete "$LOCALAPPDATA\morvia\style2.ico"
    RMDir "$LOCALAPPDATA\morvia"
  ${EndIf}
  ; What the setup put in the folder and what the client keeps there (its
  ; log and tray icon); the folder itself only once it is empty, so
  ; anything else stays.
  Delete "$INSTDIR\morvia-community.exe"
  Delete "$INSTDIR\app.py"
  RMDir /r "$INSTDIR\static"
  RMDir /r "$INSTDIR\media"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\windowsapp\morvia-windowsapp.log"
  Delete "$INSTDIR\windowsapp\style2.ico"
  RMDir "$INSTDIR\windowsapp"
  Delete "$INSTDIR\${SETUP_MARK}"
  ${If} $UninstallCopy = 1
    ; The installed uninstaller that started this copy ends right after;
    ; up to five seconds for it.
    StrCpy $R1 0
    ${Do}
      ClearErrors
      Delete "$INSTDIR\${UNINSTALLER}"
      ${IfNot} ${Errors}
      ${OrIf} $R1 >= 50
        ${Break}
      ${EndIf}
      IntOp $R1 $R1 + 1
      Sleep 100
    ${Loop}
  ${Else}
    Delete "$INSTDIR\${UNINSTALLER}"
  ${EndIf}
  RMDir "$INSTDIR"
  ${If} $PerMachine = 1
    DeleteRegKey HKLM "${MACHINE_KEY}"
    DeleteRegKey /ifempty HKLM "SOFTWARE\Morvia"
  ${EndIf}
  DeleteRegKey SHCTX "${UNINST_KEY}"
  ${If} $UninstallCopy = 1
    ; This copy and its folder, at the next restart (a running program's
    ; file cannot go sooner).
    Delete /REBOOTOK "$EXEPATH"
    RMDir /REBOOTOK "$EXEDIR"
  ${EndIf}
SectionEnd
