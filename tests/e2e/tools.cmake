# Smoke tests of the local stand-ins (tools/): devservice on a free port, and
# devcore on the fixed core ports.
add_test(NAME tools_devservice
  COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/e2e/tools/devservice_smoke.sh"
    "$<TARGET_FILE:devservice>" "${KORVO_DIST_DIR}")
set_tests_properties(tools_devservice PROPERTIES LABELS e2e TIMEOUT 120)

add_test(NAME tools_devcore
  COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/e2e/tools/devcore_smoke.sh"
    "$<TARGET_FILE:devcore>" "$<TARGET_FILE:devservice>" "${KORVO_DIST_DIR}")
set_tests_properties(tools_devcore PROPERTIES LABELS e2e TIMEOUT 120
  RESOURCE_LOCK korvo_core_ports)
