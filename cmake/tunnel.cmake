# The tunnel's extra targets: the Linux driver library beside the executable, the
# lab's delay line and driver, and the libraries the loader tests need.
if(WIN32)
  return()
endif()

# "wireguard.so": the Linux edition's stand-in for wireguard.dll, next to trelk.
add_library(wireguard_driver SHARED src/platform/linux_driver/wireguard_driver.cpp)
set_target_properties(wireguard_driver PROPERTIES
  OUTPUT_NAME wireguard PREFIX "" SUFFIX ".so"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  CXX_VISIBILITY_PRESET hidden)
target_include_directories(wireguard_driver PRIVATE ${CMAKE_SOURCE_DIR}/src)
add_dependencies(trelk wireguard_driver)

# The boost in the lab through the real desktop app, a benchmark script over
# lab/desktop_lab.py beside the other benchmarks (scripts/bench runs bench/bench_*).
if(TRELK_BENCH)
  set(TRELK_SOURCE_DIR ${CMAKE_SOURCE_DIR})
  set(TRELK_BUILD_DIR ${CMAKE_BINARY_DIR})
  configure_file(bench/boost_lab.py.in ${CMAKE_BINARY_DIR}/bench/bench_boost_lab @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
    WORLD_EXECUTE)
  # Per-game routing in the lab: the first packets of new game connections, and
  # what trelk run adds to a program's start.
  configure_file(bench/pergame_lab.py.in ${CMAKE_BINARY_DIR}/bench/bench_pergame @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
    WORLD_EXECUTE)
  # Dual path under loss in the lab (its last line: "dualpath: loss_off=… cpu_pct=…").
  configure_file(bench/dualpath_lab.py.in ${CMAKE_BINARY_DIR}/bench/bench_dualpath @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
    WORLD_EXECUTE)
endif()

# The lab's userspace delay line.
add_executable(tk_delay lab/delay_line.cpp)
set_target_properties(tk_delay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lab)

if(TRELK_TESTS)
  # A driver library that lacks one entry point.
  add_library(wireguard_partial SHARED tests/linux/wireguard_partial.cpp)
  set_target_properties(wireguard_partial PROPERTIES
    OUTPUT_NAME wireguard PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-drivers/partial)
  # Holds a tunnel until it is killed.
  add_executable(trelk_tunnel_holder tests/helpers/tunnel_holder_linux.cpp)
  target_link_libraries(trelk_tunnel_holder PRIVATE trelk_os)
  add_dependencies(trelk_tests wireguard_partial wireguard_driver trelk_tunnel_holder)
  target_compile_definitions(trelk_tests PRIVATE
    TRELK_DRIVER_LIBRARY="$<TARGET_FILE:wireguard_driver>"
    TRELK_PARTIAL_DRIVER_DIR="$<TARGET_FILE_DIR:wireguard_partial>"
    TRELK_TUNNEL_HOLDER="$<TARGET_FILE:trelk_tunnel_holder>")

  # The kernel WireGuard driver's cases again, with the tunnel through a real kernel,
  # as a small binary for the virtual machine of scripts/vm (its root holds only
  # what this loads), and the static helper that ends the machine with a status.
  add_executable(trelk_vm_tests tests/vm/kernel_tunnel_vm_test.cpp
    tests/linux/wg_kernel_linux_test.cpp tests/linux/fake_wg_kernel.cpp tests/test_main.cpp)
  target_include_directories(trelk_vm_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(trelk_vm_tests PRIVATE trelk_os ${TRELK_GTEST})
  set_target_properties(trelk_vm_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  add_executable(trelk_vm_exit tests/vm/vm_exit.cpp)
  target_link_options(trelk_vm_exit PRIVATE -static)
  set_target_properties(trelk_vm_exit PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  add_dependencies(trelk_vm_tests wireguard_driver trelk_vm_exit)

  # The tunnel, the node agent and the cloud in the lab: one process shares one lab
  # across its cases, so it is one CTest test, labelled "lab".
  add_executable(tunnel_lab_driver tests/lab/tunnel_lab_driver.cpp)
  target_link_libraries(tunnel_lab_driver PRIVATE trelk_os)
  set_target_properties(tunnel_lab_driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  add_executable(trelk_lab_tests tests/lab/tunnel_lab_test.cpp tests/lab/leak_lab_test.cpp
    tests/lab/pergame_lab_test.cpp tests/lab/dual_path_lab_test.cpp tests/test_main.cpp)
  target_include_directories(trelk_lab_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(trelk_lab_tests PRIVATE trelk_os ${TRELK_GTEST})
  add_dependencies(trelk_lab_tests tunnel_lab_driver tk_delay wireguard_driver trelk
    trelk-lab-cloud trelk-relay trelk_udp_sender trelk_pergame_probe)
  # The game's side of the per-game routing cases (client and game host).
  add_executable(trelk_pergame_probe tests/helpers/pergame_probe_linux.cpp)
  target_compile_definitions(trelk_lab_tests PRIVATE
    TRELK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TRELK_BUILD_DIR="${CMAKE_BINARY_DIR}"
    TRELK_EXE="$<TARGET_FILE:trelk>"
    TRELK_LAB_DRIVER="$<TARGET_FILE:tunnel_lab_driver>"
    TRELK_UDP_SENDER="$<TARGET_FILE:trelk_udp_sender>"
    TRELK_PERGAME_PROBE="$<TARGET_FILE:trelk_pergame_probe>")
  add_test(NAME lab.tunnel COMMAND trelk_lab_tests --gtest_filter=TunnelLab.*)
  set_tests_properties(lab.tunnel PROPERTIES LABELS lab TIMEOUT 240 RUN_SERIAL TRUE)
  # What failures leave behind, in a lab of its own (its last run breaks the relay).
  add_test(NAME lab.leaks COMMAND trelk_lab_tests --gtest_filter=LeakMatrix.*)
  set_tests_properties(lab.leaks PROPERTIES LABELS lab TIMEOUT 240 RUN_SERIAL TRUE)
  # Dual path with loss on one path, in a lab of its own.
  add_test(NAME lab.dual_path COMMAND trelk_lab_tests --gtest_filter=DualPathLab.*)
  set_tests_properties(lab.dual_path PROPERTIES LABELS lab TIMEOUT 240 RUN_SERIAL TRUE)
  # Per-game routing (trelk run) in a lab of its own; the wrapper's exit status and
  # signals need no lab.
  add_test(NAME lab.pergame COMMAND trelk_lab_tests --gtest_filter=PerGameLab.*)
  set_tests_properties(lab.pergame PROPERTIES LABELS lab TIMEOUT 240 RUN_SERIAL TRUE)
  # The lab's test program, so with the lab's label (no lab is set up for it).
  add_test(NAME pergame.run COMMAND trelk_lab_tests --gtest_filter=PerGameRun.*)
  set_tests_properties(pergame.run PROPERTIES LABELS lab)

  # The desktop app boosting in the lab under Xvfb, failover included (seconds: the
  # page's samples call a cut relay down); the time-out leaves room for a second run.
  add_test(NAME lab.desktop_boost
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/lab/desktop_boost_test.py ${CMAKE_BINARY_DIR}
      ${CMAKE_SOURCE_DIR}/build/test-results)
  set_tests_properties(lab.desktop_boost PROPERTIES LABELS lab TIMEOUT 960 RUN_SERIAL TRUE
    SKIP_RETURN_CODE 77)
  # The desktop app without an account adds the lab's self-hosted relay by the code
  # "trelk-relay invite" prints, and boosts through it (pinned to its certificate).
  add_test(NAME lab.desktop_own_relay
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/lab/desktop_own_relay_test.py ${CMAKE_BINARY_DIR}
      ${CMAKE_SOURCE_DIR}/build/test-results)
  set_tests_properties(lab.desktop_own_relay PROPERTIES LABELS lab TIMEOUT 300 RUN_SERIAL TRUE
    SKIP_RETURN_CODE 77)
  # The desktop app with "Двойной канал" switched on by a click boosts over both
  # relays; clicks while boosted drop and take back the backup with no reconnect.
  add_test(NAME lab.desktop_dual_path
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/lab/desktop_dual_path_test.py ${CMAKE_BINARY_DIR}
      ${CMAKE_SOURCE_DIR}/build/test-results)
  set_tests_properties(lab.desktop_dual_path PROPERTIES LABELS lab TIMEOUT 300 RUN_SERIAL TRUE
    SKIP_RETURN_CODE 77)

  # The boost's fault matrix: one test per fault, each in a lab of its own, so a
  # failure names its fault.
  foreach(row relay_crash agent_stopped relays_cut uplink service_restart quit_connecting no_driver)
    add_test(NAME lab.fault.${row}
      COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/lab/fault_matrix_test.py ${CMAKE_BINARY_DIR} ${row})
    set_tests_properties(lab.fault.${row} PROPERTIES LABELS lab TIMEOUT 180 RUN_SERIAL TRUE
      SKIP_RETURN_CODE 77)
  endforeach()
endif()
