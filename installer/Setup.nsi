; The player's installer of the Windows launcher: per user, no administrator, into the
; player's own programs folder, in Russian. It lays out what a client folder needs
; before its first update (the launcher, its libraries, the game project's pelmora.cfg
; and pelmora.dat); the launcher's first start then downloads the whole client.
;
; scripts/build-windows runs makensis with these definitions:
;   GAME_NAME     the game's name as players see it ("Осколки Эфира")
;   GAME_NSH      PROJECT_ID (the project number of pelmora.cfg: the launcher's mutex,
;                 the entry's key) and GAME_EXE (the game launcher's file name), as
;                 installer/game-config.py reads them from pelmora.cfg
;   VERSION       the launcher's version ("1.0.8")
;   PUBLISHER     shown in "Apps & Features"
;   FILES_NSH     a list of File commands for the launcher and its libraries
;   CONFIG        the project's pelmora.cfg;  DAT  its pelmora.dat (optional)
;   ICON          the launcher's icon;  OUTFILE  where the installer goes
;   SIGN_UNINSTALLER  (optional) a command that signs the uninstaller before it is packed
;   SIDE_BITMAP   (optional) the 164 x 314 picture beside the finish page, from the game's art

Unicode true
; The launcher is a 64-bit program; so is its installer.
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma
!ifdef SIGN_UNINSTALLER
!uninstfinalize '${SIGN_UNINSTALLER} "%1"' = 0
!endif

!include "${GAME_NSH}"
!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Pelmora-${PROJECT_ID}"
!define LAUNCHER "pelmora.exe"
!define UNINSTALLER "uninstall.exe"
; What the launcher holds while it runs (the name it takes for its single instance).
!define LAUNCHER_MUTEX "vlxpelmora${PROJECT_ID}"

Name "${GAME_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${GAME_NAME}"
; A reinstall or a newer Setup goes where the player put the game the first time.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${GAME_NAME} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1049 "ProductName" "${GAME_NAME}"
VIAddVersionKey /LANG=1049 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1049 "FileDescription" "Установка ${GAME_NAME}"
VIAddVersionKey /LANG=1049 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1049 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1049 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${ICON}"
!ifdef SIDE_BITMAP
    !define MUI_WELCOMEFINISHPAGE_BITMAP "${SIDE_BITMAP}"
    !define MUI_UNWELCOMEFINISHPAGE_BITMAP "${SIDE_BITMAP}"
!endif
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

!define MUI_PAGE_CUSTOMFUNCTION_LEAVE CheckChosenFolder
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\${LAUNCHER}"
!define MUI_FINISHPAGE_RUN_TEXT "Запустить ${GAME_NAME}"
; The finish page's second check box makes the desktop shortcut.
!define MUI_FINISHPAGE_SHOWREADME
!define MUI_FINISHPAGE_SHOWREADME_TEXT "Создать ярлык на рабочем столе"
!define MUI_FINISHPAGE_SHOWREADME_FUNCTION MakeDesktopShortcut
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "Russian"

; $0: 1 when the launcher of this project runs. Its mutex exists exactly as long as a
; launcher holds it; opening it for SYNCHRONIZE asks nothing of its owner.
!macro LauncherRunning
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${LAUNCHER_MUTEX}") p .r1'
    ${If} $1 P<> 0
        System::Call 'kernel32::CloseHandle(p r1)'
        StrCpy $0 1
    ${Else}
        StrCpy $0 0
    ${EndIf}
!macroend

; $0: 1 when a process of the game launcher's file name runs (the game started from it
; holds its files).
!macro GameRunning
    StrCpy $0 0
    System::Call 'kernel32::CreateToolhelp32Snapshot(i 2, i 0) p .r1'
    ${If} $1 P<> -1
        ; PROCESSENTRY32W of a 64-bit process: the heap id is 8 bytes on an 8-byte
        ; boundary (the System plugin does not align), the name at byte 44.
        System::Call '*(i 568, i, i, i, i, l, i, i, i, i, i, &w260) p .r2'
        System::Call 'kernel32::Process32FirstW(p r1, p r2) i .r3'
        ${DoWhile} $3 <> 0
            System::Call '*$2(i, i, i, i, i, l, i, i, i, i, i, &w260 .r4)'
            ${If} $4 == "${GAME_EXE}"
                StrCpy $0 1
                ${Break}
            ${EndIf}
            System::Call 'kernel32::Process32NextW(p r1, p r2) i .r3'
        ${Loop}
        System::Free $2
        System::Call 'kernel32::CloseHandle(p r1)'
    ${EndIf}
!macroend

; A folder that holds other things than this game would be emptied by the uninstaller,
; so the game goes into an empty or new folder, or over an installation of itself.
Function CheckChosenFolder
    ${DirState} "$INSTDIR" $0
    ${If} $0 == 1
    ${AndIfNot} ${FileExists} "$INSTDIR\${LAUNCHER}"
        MessageBox MB_ICONEXCLAMATION|MB_OK "В папке $INSTDIR уже есть другие файлы.$\r$\nВыберите пустую папку или папку, куда ${GAME_NAME} уже установлена." /SD IDOK
        Abort
    ${EndIf}
FunctionEnd

Function MakeDesktopShortcut
    CreateShortCut "$DESKTOP\${GAME_NAME}.lnk" "$INSTDIR\${LAUNCHER}" "" "$INSTDIR\${LAUNCHER}" 0
FunctionEnd

Function .onInit
    SetShellVarContext current
    !insertmacro LauncherRunning
    ${If} $0 == 1
        MessageBox MB_ICONSTOP|MB_OK "${GAME_NAME} запущена. Закройте её и запустите установку снова." /SD IDOK
        SetErrorLevel 2
        Quit
    ${EndIf}
FunctionEnd

Section "${GAME_NAME}"
    SetShellVarContext current
    ; /D= in a silent installation skips the folder page and its check.
    ${If} ${Silent}
        Call CheckChosenFolder
    ${EndIf}
    SetOutPath "$INSTDIR"
    ; The launcher and its libraries are the installer's; the client files the launcher
    ; downloaded stay as they are, so a reinstall does not download the game again.
    !include "${FILES_NSH}"
    File "/oname=pelmora.cfg" "${CONFIG}"
    !ifdef DAT
        ; The update may have brought a newer one since.
        SetOverwrite off
        File "/oname=pelmora.dat" "${DAT}"
        SetOverwrite on
    !endif
    WriteUninstaller "$INSTDIR\${UNINSTALLER}"

    CreateShortCut "$SMPROGRAMS\${GAME_NAME}.lnk" "$INSTDIR\${LAUNCHER}" "" "$INSTDIR\${LAUNCHER}" 0

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${GAME_NAME}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${LAUNCHER},0"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    IntFmt $0 "0x%08X" $0
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Function un.onInit
    SetShellVarContext current
    !insertmacro LauncherRunning
    ${If} $0 == 1
        MessageBox MB_ICONSTOP|MB_OK "${GAME_NAME} запущена. Закройте её и запустите удаление снова." /SD IDOK
        SetErrorLevel 2
        Quit
    ${EndIf}
    !insertmacro GameRunning
    ${If} $0 == 1
        MessageBox MB_ICONSTOP|MB_OK "Игра ${GAME_NAME} запущена. Закройте её и запустите удаление снова." /SD IDOK
        SetErrorLevel 2
        Quit
    ${EndIf}
FunctionEnd

Section "Uninstall"
    SetShellVarContext current
    Delete "$SMPROGRAMS\${GAME_NAME}.lnk"
    Delete "$DESKTOP\${GAME_NAME}.lnk"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
    ; Only a folder this installer made or took over (it holds the launcher) is removed
    ; whole: the downloaded client, update_cache, pelmora.log and crash dumps with it.
    ; The client environment's hand-over records live in its own store and stay.
    ${If} ${FileExists} "$INSTDIR\${LAUNCHER}"
        RMDir /r "$INSTDIR"
    ${Else}
        Delete "$INSTDIR\${UNINSTALLER}"
        RMDir "$INSTDIR"
    ${EndIf}
    ${If} ${FileExists} "$INSTDIR"
        MessageBox MB_ICONEXCLAMATION|MB_OK "Не все файлы удалось удалить из $INSTDIR." /SD IDOK
        SetErrorLevel 1
    ${EndIf}
SectionEnd
