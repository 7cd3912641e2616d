# The real client's window under Xvfb: page load, frame, close, no display,
# fallback port. Each script gets the executable and the build folder.
foreach(name page frame close fallback)
  add_test(NAME window_${name}
    COMMAND xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp"
            bash "${CMAKE_CURRENT_SOURCE_DIR}/e2e/window/${name}.sh"
            $<TARGET_FILE:korvo> "${CMAKE_BINARY_DIR}")
endforeach()
add_test(NAME window_nodisplay
  COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/e2e/window/nodisplay.sh"
          $<TARGET_FILE:korvo> "${CMAKE_BINARY_DIR}")
foreach(name page frame close fallback nodisplay)
  set_tests_properties(window_${name} PROPERTIES
    LABELS e2e RESOURCE_LOCK korvo_ports TIMEOUT 300)
endforeach()

# The user's client with the root helper, in the connect namespaces
# (devservice, a private network, root's own /run/korvo).
add_test(NAME window_helper_session
  COMMAND xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp"
          sh "${CMAKE_CURRENT_SOURCE_DIR}/e2e/connect/run.sh" "$<TARGET_FILE:devservice>"
          "${KORVO_DIST_DIR}" bash "${CMAKE_CURRENT_SOURCE_DIR}/e2e/window/helper_session.sh"
          $<TARGET_FILE:korvo> "${CMAKE_BINARY_DIR}" $<TARGET_FILE:korvo_stand_in_pkexec>)
set_tests_properties(window_helper_session PROPERTIES
  LABELS e2e RESOURCE_LOCK "korvo_ports;korvo_core_ports" TIMEOUT 300)

# In the connect namespaces, as root: the real client's commands in order, a
# second start, a slow start, a TUN core that will not start and a lost link
# (engine_order); the leak guard watched from the uplink, with a prober as
# another user, in "full" and "foreign" (leak_guard).
foreach(name engine_order leak_guard)
  add_test(NAME window_${name}
    COMMAND xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp"
            sh "${CMAKE_CURRENT_SOURCE_DIR}/e2e/connect/run.sh" "$<TARGET_FILE:devservice>"
            "${KORVO_DIST_DIR}" bash "${CMAKE_CURRENT_SOURCE_DIR}/e2e/window/${name}.sh"
            $<TARGET_FILE:korvo> "${CMAKE_BINARY_DIR}")
  set_tests_properties(window_${name} PROPERTIES
    LABELS e2e RESOURCE_LOCK "korvo_ports;korvo_core_ports" TIMEOUT 300)
endforeach()

# The view keeps to its page: links, downloads, file inputs and drops, acted
# out in the page through a GTK module loaded into the client.
add_library(window_page_driver MODULE "${CMAKE_CURRENT_SOURCE_DIR}/e2e/window/page_driver.cpp")
target_link_libraries(window_page_driver PRIVATE PkgConfig::WEBKIT)
add_test(NAME window_stay
  COMMAND xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp"
          bash "${CMAKE_CURRENT_SOURCE_DIR}/e2e/window/stay.sh"
          $<TARGET_FILE:korvo> "${CMAKE_BINARY_DIR}" $<TARGET_FILE:window_page_driver>)
set_tests_properties(window_stay PROPERTIES LABELS e2e RESOURCE_LOCK korvo_ports TIMEOUT 300)

# A connected client whose display server is killed (Xvfb; a headless
# weston): the window close's clean-up runs, then status 1. On a display
# server of the script's own, in the connect namespaces.
foreach(kind x11 wayland)
  add_test(NAME window_display_lost_${kind}
    COMMAND sh "${CMAKE_CURRENT_SOURCE_DIR}/e2e/connect/run.sh" "$<TARGET_FILE:devservice>"
            "${KORVO_DIST_DIR}" bash "${CMAKE_CURRENT_SOURCE_DIR}/e2e/window/display_lost.sh"
            $<TARGET_FILE:korvo> "${CMAKE_BINARY_DIR}" ${kind})
  set_tests_properties(window_display_lost_${kind} PROPERTIES
    LABELS e2e RESOURCE_LOCK "korvo_ports;korvo_core_ports" TIMEOUT 300)
endforeach()
