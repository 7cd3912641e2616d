# scripts/run.sh (what `make run` starts) stopped by SIGTERM or SIGINT leaves
# nothing behind. Runs in namespaces of its own, so its fixed ports are private.
add_test(NAME run_script_stop
  COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/e2e/run/stop.sh"
    "$<TARGET_FILE:korvo>" "${CMAKE_BINARY_DIR}")
set_tests_properties(run_script_stop PROPERTIES LABELS e2e TIMEOUT 300)
