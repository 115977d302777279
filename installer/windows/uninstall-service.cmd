@echo off
rem Stops and removes the Windows service "trelk-svc". Run from an elevated prompt.
net stop trelk-svc >nul 2>&1
sc.exe delete trelk-svc
if errorlevel 1 exit /b 1
exit /b 0
