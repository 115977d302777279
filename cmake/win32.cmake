target_compile_definitions(trelk_core PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(trelk_os PUBLIC iphlpapi ws2_32 shell32 advapi32 winhttp crypt32)
target_link_libraries(trelk_os PUBLIC psapi)  # GetProcessMemoryInfo
# libgcrypt from libgcrypt-mingw-w64-dev, linked statically.
target_link_libraries(trelk_core PUBLIC gcrypt gpg-error ws2_32)
# The desktop: windows, tray, COM for WebView2, in-memory streams, monitor DPI, and
# the web front end embedded as on Linux.
target_link_libraries(trelk_os PUBLIC user32 gdi32 ole32 shlwapi shcore)
include(cmake/ui_assets.cmake)
target_link_libraries(trelk_os PUBLIC trelk_assets)
