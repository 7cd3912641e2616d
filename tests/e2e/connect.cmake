# The connection engine end to end (devservice, devcore, the real Linux
# platform), and the unit and platform tests that need the core's fixed ports
# or may kill cores: each runs in namespaces of its own.
set(_connect_dir "${CMAKE_CURRENT_SOURCE_DIR}/e2e/connect")

add_executable(korvo_connect_e2e "${_connect_dir}/connect_e2e.cpp")
target_link_libraries(korvo_connect_e2e PRIVATE korvo_test_support korvo_core korvo_platform
  GTest::gtest_main)
add_dependencies(korvo_connect_e2e devservice devcore korvo_dev_digests)

add_test(NAME connect_e2e
  COMMAND sh "${_connect_dir}/run.sh" "$<TARGET_FILE:devservice>" "${KORVO_DIST_DIR}"
    "$<TARGET_FILE:korvo_connect_e2e>" "--gtest_filter=-ConnectE2E.Storm*")
set_tests_properties(connect_e2e PROPERTIES LABELS e2e TIMEOUT 300
  RESOURCE_LOCK "korvo_ports;korvo_core_ports")

# Connects and disconnects in quick succession and from four callers at once;
# KORVO_STORM="SEQUENTIAL,PER_CALLER" sets the rounds (full: 1000,250).
add_test(NAME connect_storm
  COMMAND sh "${_connect_dir}/run.sh" "$<TARGET_FILE:devservice>" "${KORVO_DIST_DIR}"
    "$<TARGET_FILE:korvo_connect_e2e>" "--gtest_filter=ConnectE2E.Storm*")
set_tests_properties(connect_storm PROPERTIES LABELS "e2e;storm" TIMEOUT 600
  RESOURCE_LOCK "korvo_ports;korvo_core_ports")

add_test(NAME connect_core_ports
  COMMAND unshare -n sh -c "ip link set lo up && exec \"$0\" --gtest_filter=$1"
    "$<TARGET_FILE:korvo_tests>" "ConnectCoreTest.*:WatchedConnectionTest.*:VerifyTunnelTest.*")
set_tests_properties(connect_core_ports PROPERTIES LABELS "unit;e2e" TIMEOUT 300
  ENVIRONMENT KORVO_PRIVATE_NET=1 RESOURCE_LOCK korvo_core_ports)

add_test(NAME process_kill_cores
  COMMAND unshare -p -f --mount-proc "$<TARGET_FILE:korvo_linux_tests>"
    "--gtest_filter=KillCoreProcesses.*")
set_tests_properties(process_kill_cores PROPERTIES LABELS "linux;e2e" TIMEOUT 120
  ENVIRONMENT KORVO_PRIVATE_PIDS=1)

# The connection under a changing system: two uplinks whose default route
# flips (no system bus), and a private system bus with a stand-in logind.
add_executable(korvo_watch_e2e "${_connect_dir}/watch_e2e.cpp")
target_link_libraries(korvo_watch_e2e PRIVATE korvo_test_support korvo_core korvo_platform
  GTest::gtest_main)
add_dependencies(korvo_watch_e2e devservice devcore korvo_dev_digests)
add_test(NAME watch_routes_e2e
  COMMAND sh "${_connect_dir}/run.sh" "$<TARGET_FILE:devservice>" "${KORVO_DIST_DIR}"
    "$<TARGET_FILE:korvo_watch_e2e>" "--gtest_filter=TwoUplinks.*")
set_tests_properties(watch_routes_e2e PROPERTIES LABELS e2e TIMEOUT 300 RESOURCE_LOCK "korvo_ports;korvo_core_ports")
add_test(NAME watch_login1_e2e
  COMMAND sh "${_connect_dir}/run.sh" "$<TARGET_FILE:devservice>" "${KORVO_DIST_DIR}"
    sh "${_connect_dir}/login1_bus.sh" "$<TARGET_FILE:korvo_watch_e2e>" "--gtest_filter=Login1.*")
set_tests_properties(watch_login1_e2e PROPERTIES LABELS e2e TIMEOUT 300
  RESOURCE_LOCK "korvo_ports;korvo_core_ports")
