# The page: unit tests in jsdom, and the end-to-end run in Chromium against the
# real executable with the stand-in service and core.
find_program(KORVO_NPX npx REQUIRED)

add_test(NAME page_unit
  COMMAND ${KORVO_NPX} --no-install vitest run
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/client/ui)
set_tests_properties(page_unit PROPERTIES LABELS page)

# The wave background in Chromium: the reduced drawing that software rendering
# gets against the full one, at the same moment.
find_program(KORVO_NODE node REQUIRED)
add_test(NAME page_waves
  COMMAND ${KORVO_NODE} test/wavesPage/pixels.mjs --out ${CMAKE_BINARY_DIR}/page-waves
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/client/ui)
set_tests_properties(page_waves PROPERTIES LABELS page TIMEOUT 120)

# Needs the executable, the stand-in service and the development core archive
# that tools/ packs; run.sh gives the run its own loopback-only network.
if(TARGET korvo AND TARGET devservice)
  add_test(NAME page_e2e
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/page/run.sh
      --korvo $<TARGET_FILE:korvo>
      --devservice $<TARGET_FILE:devservice>
      --dist ${KORVO_DIST_DIR}
      --out ${CMAKE_BINARY_DIR}/page-e2e)
  set_tests_properties(page_e2e PROPERTIES LABELS e2e RESOURCE_LOCK korvo_ports TIMEOUT 300)
endif()
