# The real client against a hostile stand-in of the service and the download
# server: time limits, size caps, memory, and cancellation by a disconnect
# and by closing the window. Runs in namespaces of its own under Xvfb.
if(KORVO_SANITIZE)
  set(_hostile_env KORVO_SANITIZED=1)  # their allocators inflate resident memory
else()
  set(_hostile_env "")
endif()
add_test(NAME hostile_e2e
  COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/e2e/hostile/run.sh" $<TARGET_FILE:korvo>
    "${CMAKE_BINARY_DIR}")
set_tests_properties(hostile_e2e PROPERTIES LABELS e2e RESOURCE_LOCK korvo_ports TIMEOUT 300
  ENVIRONMENT "${_hostile_env}")
