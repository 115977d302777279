# trelk-relay's tests: the real program, HTTPS on loopback inside network
# namespaces the tests make (root; they skip without it).
if(TARGET trelk-relay AND TRELK_TESTS)
  add_executable(trelk_relay_tests tests/relay/relay_test.cpp tests/relay/per_game_test.cpp
    tests/test_main.cpp)
  target_include_directories(trelk_relay_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(trelk_relay_tests PRIVATE trelk_relay ${TRELK_GTEST})
  add_dependencies(trelk_relay_tests trelk-relay)
  target_compile_definitions(trelk_relay_tests PRIVATE TRELK_RELAY="$<TARGET_FILE:trelk-relay>")
  gtest_discover_tests(trelk_relay_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 60 LABELS relay)
endif()

# The lab's self-hosted relay boosting a client (root; the namespace lab).
if(TARGET trelk-relay AND TRELK_TESTS)
  add_test(NAME lab.own_relay COMMAND ${CMAKE_SOURCE_DIR}/tests/relay/own_relay_lab.sh)
  set_tests_properties(lab.own_relay PROPERTIES LABELS lab TIMEOUT 180 RUN_SERIAL TRUE
    ENVIRONMENT TRELK_BUILD_DIR=${CMAKE_BINARY_DIR})
endif()
