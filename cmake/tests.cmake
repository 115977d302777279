include(GoogleTest)
if(WIN32)
  # Debian ships GoogleTest as sources only for the cross build.
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set(TRELK_GTEST gtest gmock)
else()
  find_package(GTest REQUIRED)
  set(TRELK_GTEST GTest::gtest GTest::gmock)
endif()

file(GLOB TRELK_UNIT_SRC CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*.cpp)
if(WIN32)
  set(TRELK_OS_TESTS windows)
else()
  set(TRELK_OS_TESTS linux)
endif()
file(GLOB TRELK_OS_TEST_SRC CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${TRELK_OS_TESTS}/*.cpp)

# One binary: the portable cases against fakes plus the real adapter cases of this
# platform, so the Windows binary proves both under Wine.
add_executable(trelk_tests ${TRELK_UNIT_SRC} ${TRELK_OS_TEST_SRC} tests/test_main.cpp)
target_include_directories(trelk_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(trelk_tests PRIVATE trelk_os trelk_fake ${TRELK_GTEST})
add_dependencies(trelk_tests trelk)
target_compile_definitions(trelk_tests PRIVATE
  TRELK_EXE="$<TARGET_FILE:trelk>" TRELK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
# Suites named Cloud* (real HTTPS, reference servers) carry the CTest label "cloud".
gtest_discover_tests(trelk_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 180
  TEST_FILTER "-Cloud*:ProcLinux*:TuneLinux*:NetMonLinux*:ServiceRole*:ExecutableLibraries*:PinnedWinHttp*"
  PROPERTIES TIMEOUT 120)
# A service asked for "counters" attaches the network monitor's programs to the
# machine's root cgroup, and the monitor's tests count what is attached there: the
# suites that start services never run beside them.
gtest_discover_tests(trelk_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 180
  TEST_FILTER "NetMonLinux*:ServiceRole*:ExecutableLibraries*"
  PROPERTIES TIMEOUT 120 RESOURCE_LOCK root-cgroup-programs)
# Game mode pauses every launcher-named process of the machine, including those the
# process tests start: these suites never run side by side.
gtest_discover_tests(trelk_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 180
  TEST_FILTER "ProcLinux*:TuneLinux*" PROPERTIES TIMEOUT 120 RESOURCE_LOCK launcher-names)
gtest_discover_tests(trelk_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 180
  TEST_FILTER "Cloud*" PROPERTIES TIMEOUT 120 LABELS cloud)
if(TARGET trelk_lab_deps)
  target_link_libraries(trelk_tests PRIVATE trelk_lab_deps)
  add_dependencies(trelk_tests trelk-lab-cloud trelk-relay)
  target_compile_definitions(trelk_tests PRIVATE
    TRELK_LAB_CLOUD="$<TARGET_FILE:trelk-lab-cloud>"
    TRELK_RELAY="$<TARGET_FILE:trelk-relay>")
endif()
include(cmake/tests_proc.cmake)
if(WIN32)
  # WinHTTP's pinned mode needs a TLS server with a self-signed certificate, which a
  # Windows test cannot start under Wine: ctest starts one beside it on loopback.
  set(TRELK_PIN_DIR ${CMAKE_BINARY_DIR}/pin-server)
  set(TRELK_PIN_SERVER ${CMAKE_SOURCE_DIR}/tests/windows/pin_server.py)
  add_test(NAME pin_server_start COMMAND python3 ${TRELK_PIN_SERVER} start ${TRELK_PIN_DIR})
  add_test(NAME pin_server_stop COMMAND python3 ${TRELK_PIN_SERVER} stop ${TRELK_PIN_DIR})
  set_tests_properties(pin_server_start PROPERTIES FIXTURES_SETUP pin_server LABELS cloud)
  set_tests_properties(pin_server_stop PROPERTIES FIXTURES_CLEANUP pin_server LABELS cloud)
  gtest_discover_tests(trelk_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 180
    TEST_FILTER "PinnedWinHttp*" PROPERTIES TIMEOUT 120 LABELS cloud
    FIXTURES_REQUIRED pin_server ENVIRONMENT "TRELK_PIN_SERVER=Z:${TRELK_PIN_DIR}/info")
  include(cmake/tests_desktop_win32.cmake)
  include(cmake/tests_installer_win32.cmake)
endif()

# The desktop cases need an X display and a session bus: scripts/suites/desktop.sh
# runs this binary under Xvfb and dbus-run-session, so ctest does not list them.
if(NOT WIN32)
  file(GLOB TRELK_DESKTOP_TEST_SRC CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/desktop/*.cpp)
  add_executable(trelk_desktop_tests ${TRELK_DESKTOP_TEST_SRC} tests/test_main.cpp)
  target_include_directories(trelk_desktop_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(trelk_desktop_tests PRIVATE trelk_os trelk_fake ${TRELK_GTEST})
  add_dependencies(trelk_desktop_tests trelk)
  target_compile_definitions(trelk_desktop_tests PRIVATE
    TRELK_EXE="$<TARGET_FILE:trelk>" TRELK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # The signed-in screens talk to the reference cloud.
  add_dependencies(trelk_desktop_tests trelk-lab-cloud)
  target_compile_definitions(trelk_desktop_tests PRIVATE
    TRELK_LAB_CLOUD="$<TARGET_FILE:trelk-lab-cloud>")
endif()

# The ThreadSanitizer build runs only the code that shares state between threads:
# the worker pool, the command dispatcher and the page bridge's routing, the
# service's accept loop with its clients, and the tunnel manager's states under
# requests from several threads (scripts/suites/sanitize.sh).
if(TRELK_SANITIZE MATCHES "thread" AND NOT WIN32)
  add_executable(trelk_race_tests tests/test_main.cpp
    tests/unit/worker_pool_test.cpp tests/unit/commands_test.cpp
    tests/unit/desktop_shell_test.cpp tests/linux/service_pipe_linux_test.cpp
    tests/unit/service_protocol_test.cpp tests/unit/tunnel_lifecycle_test.cpp)
  target_include_directories(trelk_race_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(trelk_race_tests PRIVATE trelk_os trelk_fake ${TRELK_GTEST})
  target_compile_definitions(trelk_race_tests PRIVATE
    TRELK_EXE="$<TARGET_FILE:trelk>" TRELK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()

# GCC's flow analysis misreads AddressSanitizer's instrumentation of libstdc++'s
# <regex> at -O1 (-Wmaybe-uninitialized inside std::function): off for the one
# file that uses it, in the sanitizer builds only.
if(TRELK_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(tests/unit/oauth_test.cpp PROPERTIES
    COMPILE_OPTIONS -Wno-maybe-uninitialized)
endif()
