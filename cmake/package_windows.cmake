# The Windows artefacts (`package` target), in the build folder:
# - korvo-<version>-setup.exe, the installer (NSIS, packaging/windows/korvo.nsi);
# - korvo-<version>-windows-x64.zip, holding korvo.exe and SHA256SUMS with its
#   digest in sha256sum's format.
# Both carry the same korvo.exe, stripped. Only the executable is built for them.
find_program(MAKENSIS makensis REQUIRED)
set(_stage "${CMAKE_BINARY_DIR}/package-windows")
set(KORVO_WINDOWS_ZIP "${CMAKE_BINARY_DIR}/korvo-${PROJECT_VERSION}-windows-x64.zip")
set(KORVO_WINDOWS_SETUP "${CMAKE_BINARY_DIR}/korvo-${PROJECT_VERSION}-setup.exe")
set(_nsi "${PROJECT_SOURCE_DIR}/packaging/windows/korvo.nsi")
if(CMAKE_STRIP)
  set(_strip "${CMAKE_STRIP}" --strip-unneeded "${_stage}/korvo.exe")
else()
  set(_strip "${CMAKE_COMMAND}" -E true)
endif()
add_custom_command(OUTPUT "${_stage}/korvo.exe"
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${_stage}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${_stage}"
  COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:korvo>" "${_stage}/korvo.exe"
  COMMAND ${_strip}
  DEPENDS korvo VERBATIM)
add_custom_command(OUTPUT "${KORVO_WINDOWS_ZIP}"
  COMMAND "${CMAKE_COMMAND}" -E rm -f "${KORVO_WINDOWS_ZIP}" "${_stage}/SHA256SUMS"
  COMMAND "${CMAKE_COMMAND}" "-DFOLDER=${_stage}" -P "${CMAKE_CURRENT_LIST_DIR}/sha256sums.cmake"
  COMMAND "${CMAKE_COMMAND}" -E chdir "${_stage}" "${CMAKE_COMMAND}" -E tar cf
    "${KORVO_WINDOWS_ZIP}" --format=zip korvo.exe SHA256SUMS
  DEPENDS "${_stage}/korvo.exe" "${CMAKE_CURRENT_LIST_DIR}/sha256sums.cmake" VERBATIM)
add_custom_command(OUTPUT "${KORVO_WINDOWS_SETUP}"
  COMMAND "${CMAKE_COMMAND}" "-DMAKENSIS=${MAKENSIS}" "-DNSI=${_nsi}" "-DEXE=${_stage}/korvo.exe"
    "-DICON=${KORVO_ICO}" "-DVERSION=${PROJECT_VERSION}" "-DOUT=${KORVO_WINDOWS_SETUP}"
    -P "${CMAKE_CURRENT_LIST_DIR}/makensis.cmake"
  DEPENDS "${_stage}/korvo.exe" "${_nsi}" "${CMAKE_CURRENT_LIST_DIR}/makensis.cmake"
  VERBATIM)
add_custom_target(package DEPENDS "${KORVO_WINDOWS_ZIP}" "${KORVO_WINDOWS_SETUP}")
