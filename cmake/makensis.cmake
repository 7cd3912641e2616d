# Runs makensis on the installer script with the executable's size in KiB,
# which the uninstall entry reports:
#   cmake -DMAKENSIS=… -DNSI=… -DEXE=… -DICON=… -DVERSION=… -DOUT=… -P makensis.cmake
cmake_minimum_required(VERSION 3.25)
file(SIZE "${EXE}" bytes)
math(EXPR kib "(${bytes} + 1023) / 1024")
file(REMOVE "${OUT}")
execute_process(COMMAND "${MAKENSIS}" -V2 -INPUTCHARSET UTF8 "-DVERSION=${VERSION}" "-DEXE=${EXE}"
  "-DICON=${ICON}" "-DOUT=${OUT}" "-DSIZE_KB=${kib}" "${NSI}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "makensis failed on ${NSI}")
endif()
