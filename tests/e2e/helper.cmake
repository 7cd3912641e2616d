# The root helper against a client that is another user, through a setuid
# stand-in for pkexec, in network and mount namespaces of its own (a private
# loopback for the core's ports, a private /run/korvo).
add_executable(korvo_stand_in_pkexec "${CMAKE_CURRENT_SOURCE_DIR}/e2e/helper/stand_in_pkexec.c")
add_test(NAME helper_requests
  COMMAND unshare -n -m sh -c
    "ip link set lo up && mkdir -p /run/korvo && mount -t tmpfs -o mode=0755 tmpfs /run/korvo && exec /usr/bin/python3 \"$0\" \"$1\" \"$2\" \"$3\""
    "${CMAKE_CURRENT_SOURCE_DIR}/e2e/helper/requests.py" $<TARGET_FILE:korvo>
    $<TARGET_FILE:korvo_stand_in_pkexec> "${KORVO_DIST_DIR}")
set_tests_properties(helper_requests PROPERTIES LABELS e2e TIMEOUT 120)
