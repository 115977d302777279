@echo off
rem Registers trelk.exe as the Windows service "trelk-svc" and starts it.
rem Run from an elevated prompt. Usage: install-service.cmd [full path of trelk.exe]
rem Without an argument the trelk.exe next to this script is registered.
rem Run again (an upgrade, another folder), it stops the service, registers the
rem given executable with the same settings and starts it again.
setlocal
set "EXE=%~1"
if "%EXE%"=="" set "EXE=%~dp0trelk.exe"
if not exist "%EXE%" (
  echo trelk.exe not found: %EXE%
  exit /b 2
)
sc.exe query trelk-svc >nul 2>&1
if errorlevel 1 goto create
net stop trelk-svc >nul 2>&1
sc.exe config trelk-svc binPath= "\"%EXE%\" --service" type= own start= auto obj= LocalSystem DisplayName= "trelk"
if not errorlevel 1 goto registered
rem A service manager without "config" (Wine's): register it afresh.
sc.exe delete trelk-svc
:create
rem Own process, started with Windows, as LocalSystem: every pipe operation needs
rem administrator rights.
sc.exe create trelk-svc binPath= "\"%EXE%\" --service" type= own start= auto obj= LocalSystem DisplayName= "trelk"
if errorlevel 1 exit /b 1
:registered
sc.exe description trelk-svc "trelk: tunnel, adapter and memory work on behalf of the trelk application"
net start trelk-svc
if errorlevel 1 exit /b 1
exit /b 0
