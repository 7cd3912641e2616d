# The root helper against a client that is another user, through a setuid
# stand-in for pkexec, in network and mount namespaces of its own (a private
# loopback for the core's ports, a private /run/korvo): its requests, and one
# helper per user.
add_executable(korvo_stand_in_pkexec "${CMAKE_CURRENT_SOURCE_DIR}/e2e/helper/stand_in_pkexec.c")
foreach(name requests one_per_user)
  add_test(NAME helper_${name}
    COMMAND unshare -n -m sh -c
      "ip link set lo up && mkdir -p /run/korvo && mount -t tmpfs -o mode=0755 tmpfs /run/korvo && exec /usr/bin/python3 -B \"$0\" \"$1\" \"$2\" \"$3\""
      "${CMAKE_CURRENT_SOURCE_DIR}/e2e/helper/${name}.py" $<TARGET_FILE:korvo>
      $<TARGET_FILE:korvo_stand_in_pkexec> "${KORVO_DIST_DIR}")
  set_tests_properties(helper_${name} PROPERTIES LABELS e2e TIMEOUT 120)
endforeach()

# The helper's lock under /run/korvo, with a /run private to the run.
add_test(NAME helper_lock_private_run
  COMMAND unshare -m sh -c "mount -t tmpfs -o mode=0755 tmpfs /run && exec \"$0\" $1"
    $<TARGET_FILE:korvo_linux_tests> "--gtest_filter=HelperLock.*")
set_tests_properties(helper_lock_private_run PROPERTIES LABELS linux TIMEOUT 120
  ENVIRONMENT KORVO_PRIVATE_RUN_TREE=1)

# The helper's own process state under a user's client whose elevator leaves
# limits, signals, a timer, a descriptor and a folder for it, in the connect
# namespaces (devservice, a private network, root's own /run/korvo).
add_test(NAME helper_clean_start
  COMMAND xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp"
          sh "${CMAKE_CURRENT_SOURCE_DIR}/e2e/connect/run.sh" "$<TARGET_FILE:devservice>"
          "${KORVO_DIST_DIR}" bash "${CMAKE_CURRENT_SOURCE_DIR}/e2e/helper/clean_start.sh"
          $<TARGET_FILE:korvo> "${CMAKE_BINARY_DIR}" $<TARGET_FILE:korvo_stand_in_pkexec>)
set_tests_properties(helper_clean_start PROPERTIES
  LABELS e2e RESOURCE_LOCK "korvo_ports;korvo_core_ports" TIMEOUT 300)
