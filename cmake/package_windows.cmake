# The Windows artefact (`package` target): korvo-<version>-windows-x64.zip in
# the build folder, holding korvo.exe, stripped, and SHA256SUMS with its
# digest in sha256sum's format. Only the executable is built for it.
set(_stage "${CMAKE_BINARY_DIR}/package-windows")
set(KORVO_WINDOWS_ZIP "${CMAKE_BINARY_DIR}/korvo-${PROJECT_VERSION}-windows-x64.zip")
if(CMAKE_STRIP)
  set(_strip "${CMAKE_STRIP}" --strip-unneeded "${_stage}/korvo.exe")
else()
  set(_strip "${CMAKE_COMMAND}" -E true)
endif()
add_custom_command(OUTPUT "${KORVO_WINDOWS_ZIP}"
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${_stage}" "${KORVO_WINDOWS_ZIP}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${_stage}"
  COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:korvo>" "${_stage}/korvo.exe"
  COMMAND ${_strip}
  COMMAND "${CMAKE_COMMAND}" "-DFOLDER=${_stage}" -P "${CMAKE_CURRENT_LIST_DIR}/sha256sums.cmake"
  COMMAND "${CMAKE_COMMAND}" -E chdir "${_stage}" "${CMAKE_COMMAND}" -E tar cf
    "${KORVO_WINDOWS_ZIP}" --format=zip korvo.exe SHA256SUMS
  DEPENDS korvo "${CMAKE_CURRENT_LIST_DIR}/sha256sums.cmake" VERBATIM)
add_custom_target(package DEPENDS "${KORVO_WINDOWS_ZIP}")
