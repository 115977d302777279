# The Windows desktop cases run trelk.exe against a fake WebView2 runtime: our own
# WebView2Loader.dll built from the program's declarations (each in a folder of its
# own, since the program loads the DLL by name from beside itself), and one that
# lacks an export.
add_library(fake_webview2 SHARED tests/windows/fake_webview2/fake_webview2.cpp)
target_include_directories(fake_webview2 PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(fake_webview2 PRIVATE trelk_headers ole32 user32)
set_target_properties(fake_webview2 PROPERTIES PREFIX "" OUTPUT_NAME WebView2Loader
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fake-webview2
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fake-webview2)
target_link_options(fake_webview2 PRIVATE -static)

add_library(partial_webview2 SHARED tests/windows/fake_webview2/partial_loader.cpp)
set_target_properties(partial_webview2 PROPERTIES PREFIX "" OUTPUT_NAME WebView2Loader
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/partial-webview2
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/partial-webview2)
target_link_options(partial_webview2 PRIVATE -static)

add_dependencies(trelk_tests fake_webview2 partial_webview2)
target_compile_definitions(trelk_tests PRIVATE
  TRELK_FAKE_WEBVIEW2="$<TARGET_FILE:fake_webview2>"
  TRELK_PARTIAL_WEBVIEW2="$<TARGET_FILE:partial_webview2>")

# The executable's PE header names the GUI subsystem.
add_test(NAME trelk_exe_is_a_gui_program
  COMMAND sh -c "${CMAKE_OBJDUMP} -p \"$1\" | grep -q 'Subsystem.*(Windows GUI)'" sh
          $<TARGET_FILE:trelk>)
