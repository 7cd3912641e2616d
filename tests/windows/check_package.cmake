# Builds the Windows artefact in BUILD_DIR and checks it: exactly korvo.exe
# and SHA256SUMS, the sums line naming korvo.exe with the digest of the
# korvo.exe beside it, and that file a Windows executable.
#   cmake -DBUILD_DIR=<build/windows> -DZIP=<zip> -DWORK=<scratch> -P check_package.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BUILD_DIR}" --target package
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the package target failed:\n${out}")
endif()
if(NOT EXISTS "${ZIP}")
  message(FATAL_ERROR "no ${ZIP}")
endif()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar tf "${ZIP}" OUTPUT_VARIABLE listing
  RESULT_VARIABLE rc)
string(REPLACE "\n" ";" listing "${listing}")
list(FILTER listing EXCLUDE REGEX "^$")
list(SORT listing)
if(NOT rc EQUAL 0 OR NOT listing STREQUAL "SHA256SUMS;korvo.exe")
  message(FATAL_ERROR "the zip holds '${listing}', expected SHA256SUMS and korvo.exe")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${ZIP}" WORKING_DIRECTORY "${WORK}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the zip cannot be unpacked")
endif()

file(SHA256 "${WORK}/korvo.exe" digest)
file(READ "${WORK}/SHA256SUMS" sums)
if(NOT sums STREQUAL "${digest}  korvo.exe\n")
  message(FATAL_ERROR "SHA256SUMS reads '${sums}', korvo.exe's digest is ${digest}")
endif()
file(READ "${WORK}/korvo.exe" magic LIMIT 2 HEX)
if(NOT magic STREQUAL "4d5a")  # "MZ"
  message(FATAL_ERROR "korvo.exe in the zip is no Windows executable")
endif()
file(REMOVE_RECURSE "${WORK}")
