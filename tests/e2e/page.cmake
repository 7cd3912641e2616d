# The page: unit tests in jsdom, and the end-to-end run in Chromium against the
# real executable with the stand-in service and core.
find_program(KORVO_NPX npx REQUIRED)

add_test(NAME page_unit
  COMMAND ${KORVO_NPX} --no-install vitest run
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/client/ui)
set_tests_properties(page_unit PROPERTIES LABELS page)
