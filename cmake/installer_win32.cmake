# trelk-setup.exe, made by installer/windows/build-setup.sh with makensis (Debian's
# nsis). The two third-party DLLs it installs are not built here: give their paths
# as TRELK_WEBVIEW2_DLL and TRELK_WIREGUARD_DLL to get build/win/trelk-setup.exe.
# The tests build their own installers with the project's stand-ins instead
# (cmake/tests_installer_win32.cmake).
find_program(TRELK_MAKENSIS makensis)
set(TRELK_WEBVIEW2_DLL "" CACHE FILEPATH "x64 WebView2Loader.dll for trelk-setup.exe")
set(TRELK_WIREGUARD_DLL "" CACHE FILEPATH "amd64 wireguard.dll for trelk-setup.exe")
set(TRELK_SETUP_SOURCES
  ${CMAKE_SOURCE_DIR}/installer/windows/build-setup.sh
  ${CMAKE_SOURCE_DIR}/installer/windows/trelk.nsi
  ${CMAKE_SOURCE_DIR}/installer/windows/install-service.cmd
  ${CMAKE_SOURCE_DIR}/installer/windows/uninstall-service.cmd)

# trelk_add_setup(OUTPUT file VERSION v WEBVIEW2 dll WIREGUARD dll [FAST] [EXE target]
#                 [DEPENDS targets]); EXE defaults to trelk.
function(trelk_add_setup)
  cmake_parse_arguments(S "FAST" "OUTPUT;VERSION;WEBVIEW2;WIREGUARD;EXE" "DEPENDS" ${ARGN})
  set(fast)
  if(S_FAST)
    set(fast --fast)
  endif()
  if(NOT S_EXE)
    set(S_EXE trelk)
  endif()
  add_custom_command(OUTPUT ${S_OUTPUT}
    COMMAND sh ${CMAKE_SOURCE_DIR}/installer/windows/build-setup.sh
            --exe $<TARGET_FILE:${S_EXE}> --webview2 ${S_WEBVIEW2} --wireguard ${S_WIREGUARD}
            --icon ${TRELK_ICO} --version ${S_VERSION} ${fast} ${S_OUTPUT}
    DEPENDS ${S_EXE} ${TRELK_ICO} ${TRELK_SETUP_SOURCES} ${S_DEPENDS}
    COMMENT "Building ${S_OUTPUT}" VERBATIM)
endfunction()

if(NOT TRELK_MAKENSIS OR NOT TRELK_ICO)
  message(WARNING "trelk: makensis or the icon tools missing (scripts/setup); no trelk-setup.exe")
  set(TRELK_CAN_BUILD_SETUP OFF)
else()
  set(TRELK_CAN_BUILD_SETUP ON)
endif()

if(TRELK_CAN_BUILD_SETUP AND TRELK_WEBVIEW2_DLL AND TRELK_WIREGUARD_DLL)
  trelk_add_setup(OUTPUT ${CMAKE_BINARY_DIR}/trelk-setup.exe VERSION ${PROJECT_VERSION}
    WEBVIEW2 ${TRELK_WEBVIEW2_DLL} WIREGUARD ${TRELK_WIREGUARD_DLL}
    DEPENDS ${TRELK_WEBVIEW2_DLL} ${TRELK_WIREGUARD_DLL})
  add_custom_target(trelk_setup ALL DEPENDS ${CMAKE_BINARY_DIR}/trelk-setup.exe)
endif()
