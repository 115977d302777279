# The installer's cases under Wine (tests/windows/installer_win32_test.cpp): two
# installers of trelk.exe with the stand-ins (the fake WebView2Loader.dll and a
# stand-in wireguard.dll), one with the project's version and one with the next
# patch version, for the upgrade and the self-update, and one whose program cannot
# run as a service; and a stand-in installer that only notes how it was started,
# for the updater's own case.
add_library(wireguard_standin SHARED tests/windows/installer/wireguard_standin.cpp)
set_target_properties(wireguard_standin PROPERTIES PREFIX "" OUTPUT_NAME wireguard
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/standin-wireguard
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/standin-wireguard)
target_link_options(wireguard_standin PRIVATE -static)

add_executable(setup_standin tests/windows/installer/setup_standin.cpp)
target_link_options(setup_standin PRIVATE -static -municode)
add_dependencies(trelk_tests setup_standin)
target_compile_definitions(trelk_tests PRIVATE TRELK_SETUP_STANDIN="$<TARGET_FILE:setup_standin>")

if(TRELK_CAN_BUILD_SETUP)
  math(EXPR next_patch "${PROJECT_VERSION_PATCH} + 1")
  set(next "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${next_patch}")
  set(dir ${CMAKE_BINARY_DIR}/installer-test)
  foreach(v ${PROJECT_VERSION} ${next})
    trelk_add_setup(OUTPUT ${dir}/trelk-setup-${v}.exe VERSION ${v} FAST
      WEBVIEW2 $<TARGET_FILE:fake_webview2> WIREGUARD $<TARGET_FILE:wireguard_standin>
      DEPENDS fake_webview2 wireguard_standin)
  endforeach()
  # A "trelk.exe" that never becomes a service: the installer's service step fails.
  trelk_add_setup(OUTPUT ${dir}/trelk-setup-no-service.exe VERSION ${PROJECT_VERSION} FAST
    EXE setup_standin
    WEBVIEW2 $<TARGET_FILE:fake_webview2> WIREGUARD $<TARGET_FILE:wireguard_standin>
    DEPENDS fake_webview2 wireguard_standin)
  add_custom_target(test_setups DEPENDS ${dir}/trelk-setup-${PROJECT_VERSION}.exe
    ${dir}/trelk-setup-${next}.exe ${dir}/trelk-setup-no-service.exe)
  add_dependencies(trelk_tests test_setups)
  target_compile_definitions(trelk_tests PRIVATE
    TRELK_TEST_SETUP="${dir}/trelk-setup-${PROJECT_VERSION}.exe"
    TRELK_TEST_SETUP_NEXT="${dir}/trelk-setup-${next}.exe"
    TRELK_TEST_SETUP_NO_SERVICE="${dir}/trelk-setup-no-service.exe"
    TRELK_TEST_NEXT_VERSION="${next}")
endif()
