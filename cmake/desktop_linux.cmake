# "trelk-desktop.so": the GTK/WebKitGTK desktop beside the executable, loaded by the
# desktop role alone, so the service and the headless runs map none of it.
if(WIN32)
  return()
endif()

# The desktop shell: GTK 3, WebKitGTK 4.1, the Ayatana tray, X11 hotkeys,
# gtk-layer-shell for the overlay on Wayland, and the web front end embedded at
# build time.
pkg_check_modules(DESKTOP REQUIRED IMPORTED_TARGET
  gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 x11 gtk-layer-shell-0)
include(cmake/ui_assets.cmake)
set_target_properties(trelk_assets PROPERTIES POSITION_INDEPENDENT_CODE ON)

# The adapter's objects, for the module and for the desktop tests, which run the
# same desktop inside the test process. They take the program's headers but not its
# libraries: in the module every call into the rest of trelk goes to the executable.
add_library(trelk_desktop_gtk OBJECT
  src/platform/linux_desktop/desktop_linux.cpp
  src/platform/linux_desktop/desktop_support_linux.cpp
  src/platform/linux_desktop/portal_shortcuts_linux.cpp
  src/platform/linux_desktop/single_instance_linux.cpp)
set_target_properties(trelk_desktop_gtk PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(trelk_desktop_gtk PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(trelk_desktop_gtk PRIVATE TRELK_VERSION="${PROJECT_VERSION}")
target_link_libraries(trelk_desktop_gtk PRIVATE trelk_headers PkgConfig::DESKTOP PkgConfig::CURL)
# The update signing key (Base64 of the signing tool's public key file). Public, not
# a secret; TRELK_UPDATE_KEY in the environment overrides it at run time.
set(TRELK_UPDATE_KEY "" CACHE STRING "Update signing public key")
if(TRELK_UPDATE_KEY)
  target_compile_definitions(trelk_desktop_gtk PRIVATE TRELK_UPDATE_KEY="${TRELK_UPDATE_KEY}")
endif()

add_library(trelk_desktop_module MODULE src/platform/linux_desktop/desktop_module.cpp
  $<TARGET_OBJECTS:trelk_desktop_gtk>)
set_target_properties(trelk_desktop_module PROPERTIES
  OUTPUT_NAME trelk-desktop PREFIX "" SUFFIX ".so"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_include_directories(trelk_desktop_module PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(trelk_desktop_module PRIVATE TRELK_VERSION="${PROJECT_VERSION}")
target_link_libraries(trelk_desktop_module PRIVATE trelk_headers PkgConfig::DESKTOP
  PkgConfig::CURL trelk_assets)
add_dependencies(trelk trelk_desktop_module)

# The module calls into the executable, so the executable exports its symbols and
# carries all of the portable library, used by its own roles or not.
set_target_properties(trelk PROPERTIES ENABLE_EXPORTS ON)
target_link_options(trelk PRIVATE
  "LINKER:--whole-archive" "$<TARGET_FILE:trelk_core>" "LINKER:--no-whole-archive")
# The update installer lives with the OS adapters but only the module calls it: as
# an object of the executable itself it is there for the module to find.
target_sources(trelk PRIVATE ${CMAKE_SOURCE_DIR}/src/platform/linux/update_install_linux.cpp)
# Only the libraries it calls directly: libcurl, which the test programs link for
# themselves, is opened on the first HTTP request (platform/linux/curl_linux.hpp).
target_link_options(trelk PRIVATE "LINKER:--as-needed")

if(TARGET trelk_desktop_tests)
  target_sources(trelk_desktop_tests PRIVATE $<TARGET_OBJECTS:trelk_desktop_gtk>)
  target_link_libraries(trelk_desktop_tests PRIVATE PkgConfig::DESKTOP trelk_assets)
  add_dependencies(trelk_desktop_tests trelk_desktop_module)
endif()

if(TRELK_TESTS)
  # A module of another version, for the loader's refusal.
  add_library(trelk_desktop_other MODULE tests/helpers/desktop_module_other.cpp)
  set_target_properties(trelk_desktop_other PROPERTIES
    OUTPUT_NAME trelk-desktop PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-drivers/desktop-other)
  add_dependencies(trelk_tests trelk_desktop_other trelk_desktop_module)
  target_compile_definitions(trelk_tests PRIVATE
    TRELK_DESKTOP_MODULE="$<TARGET_FILE:trelk_desktop_module>"
    TRELK_OTHER_DESKTOP_MODULE="$<TARGET_FILE:trelk_desktop_other>")
endif()
