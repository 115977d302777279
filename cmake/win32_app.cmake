# trelk.exe is a Windows GUI program: no console window of its own (the headless
# roles attach to their caller's console when they must, see Win32Shell). Its
# resources: the per-monitor DPI manifest and the tray and window icon, rendered
# from the front end's favicon.svg with Debian's rsvg-convert and icotool.
enable_language(RC)
set_target_properties(trelk PROPERTIES WIN32_EXECUTABLE TRUE)

set(TRELK_RES_DIR ${CMAKE_BINARY_DIR}/generated/res)
file(MAKE_DIRECTORY ${TRELK_RES_DIR})
set(TRELK_ICON_SVG ${CMAKE_SOURCE_DIR}/ui/public/favicon.svg)
find_program(TRELK_RSVG rsvg-convert)
find_program(TRELK_ICOTOOL icotool)
set(TRELK_RC_LINES "1 24 \"${CMAKE_SOURCE_DIR}/src/platform/win32/trelk.exe.manifest\"\n")
set(TRELK_RC_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/win32/trelk.exe.manifest)
if(TRELK_RSVG AND TRELK_ICOTOOL AND EXISTS ${TRELK_ICON_SVG})
  set(TRELK_ICO ${TRELK_RES_DIR}/trelk.ico)
  set(TRELK_ICON_PNGS)
  foreach(size 16 20 24 32 40 48 64 256)
    list(APPEND TRELK_ICON_PNGS ${TRELK_RES_DIR}/icon-${size}.png)
    add_custom_command(OUTPUT ${TRELK_RES_DIR}/icon-${size}.png
      COMMAND ${TRELK_RSVG} -w ${size} -h ${size} -o ${TRELK_RES_DIR}/icon-${size}.png
              ${TRELK_ICON_SVG}
      DEPENDS ${TRELK_ICON_SVG} VERBATIM)
  endforeach()
  add_custom_command(OUTPUT ${TRELK_ICO}
    COMMAND ${TRELK_ICOTOOL} -c -o ${TRELK_ICO} ${TRELK_ICON_PNGS}
    DEPENDS ${TRELK_ICON_PNGS}
    COMMENT "Packing the application icon" VERBATIM)
  string(APPEND TRELK_RC_LINES "1 ICON \"${TRELK_ICO}\"\n")
  list(APPEND TRELK_RC_DEPENDS ${TRELK_ICO})
else()
  # The program still builds; it then refuses to start with "window icon", as the
  # tray has nothing to show.
  message(WARNING "trelk: rsvg-convert or icotool missing (scripts/setup); trelk.exe gets no icon")
endif()
file(WRITE ${TRELK_RES_DIR}/trelk.rc.in "${TRELK_RC_LINES}")
configure_file(${TRELK_RES_DIR}/trelk.rc.in ${TRELK_RES_DIR}/trelk.rc COPYONLY)
set_source_files_properties(${TRELK_RES_DIR}/trelk.rc PROPERTIES OBJECT_DEPENDS
  "${TRELK_RC_DEPENDS}")
target_sources(trelk PRIVATE ${TRELK_RES_DIR}/trelk.rc)
# The self-update's signing key, as on Linux (docs/desktop.md, "Self-update").
set(TRELK_UPDATE_KEY "" CACHE STRING "Update signing public key")
if(TRELK_UPDATE_KEY)
  set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/platform/win32/update_win32.cpp APPEND PROPERTY
    COMPILE_DEFINITIONS TRELK_UPDATE_KEY="${TRELK_UPDATE_KEY}")
endif()
include(cmake/installer_win32.cmake)
