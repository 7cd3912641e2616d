# Builds the page with Vite and embeds the result into the executable as a
# generated C++ source. The page's node_modules come from `npm ci` (scripts/deps).
set(KORVO_UI_DIR "${CMAKE_SOURCE_DIR}/client/ui")
set(KORVO_UI_DIST "${CMAKE_BINARY_DIR}/ui-dist")
set(KORVO_UI_EMBED "${KORVO_GENERATED_DIR}/ui_embed.cpp")

if(NOT EXISTS "${KORVO_UI_DIR}/node_modules")
  message(FATAL_ERROR "client/ui/node_modules is missing: run `npm ci` in client/ui (make deps does)")
endif()

file(GLOB_RECURSE _ui_sources CONFIGURE_DEPENDS
  "${KORVO_UI_DIR}/src/*" "${KORVO_UI_DIR}/public/*")
list(APPEND _ui_sources "${KORVO_UI_DIR}/index.html" "${KORVO_UI_DIR}/package.json"
  "${KORVO_UI_DIR}/vite.config.js")

add_custom_command(
  OUTPUT "${KORVO_UI_DIST}/index.html"
  COMMAND ${CMAKE_COMMAND} -E env
    "VITE_SERVICE_BASE_URL=${KORVO_SERVICE_BASE_URL}" "VITE_NODE_LABEL=${KORVO_NODE_LABEL}"
    -- npx --no-install vite build --logLevel warn --outDir "${KORVO_UI_DIST}" --emptyOutDir
  WORKING_DIRECTORY "${KORVO_UI_DIR}"
  DEPENDS ${_ui_sources}
  COMMENT "Building the page with Vite"
  VERBATIM)

add_custom_command(
  OUTPUT "${KORVO_UI_EMBED}"
  COMMAND ${CMAKE_COMMAND} -DDIST=${KORVO_UI_DIST} -DOUT=${KORVO_UI_EMBED}
    -P "${CMAKE_SOURCE_DIR}/cmake/embed_ui.cmake"
  DEPENDS "${KORVO_UI_DIST}/index.html" "${CMAKE_SOURCE_DIR}/cmake/embed_ui.cmake"
  COMMENT "Embedding the page"
  VERBATIM)
add_custom_target(korvo_ui DEPENDS "${KORVO_UI_EMBED}")
