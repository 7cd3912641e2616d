# Without a browser control to host, korvo.exe must end with status 1, write
# nothing to its console and show no window.
#   cmake -DWINE=wine64 -DWINE_RUN=wine_run.sh -DEXE=korvo.exe -P exit_without_window.cmake
# The program runs through wine_run.sh, so both streams arrive as one.
cmake_minimum_required(VERSION 3.25)
# Wine's "win" trace lists every window created while the program runs; one
# created visible (style bit WS_VISIBLE, 0x10000000) is a shown window.
set(ENV{WINEDEBUG} "-all")
execute_process(COMMAND bash "${WINE_RUN}" "${WINE}" "${EXE}" RESULT_VARIABLE rc
  OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 50)
if(NOT rc EQUAL 1)
  message(FATAL_ERROR "exit status ${rc}, expected 1")
endif()
if(NOT out STREQUAL "" OR NOT err STREQUAL "")
  message(FATAL_ERROR "wrote to its console:\n${out}${err}")
endif()

set(ENV{WINEDEBUG} "+win")
execute_process(COMMAND bash "${WINE_RUN}" "${WINE}" "${EXE}" RESULT_VARIABLE rc OUTPUT_VARIABLE trace
  TIMEOUT 50)
string(REGEX MATCHALL "trace:win:WIN_CreateWindowEx[^\n]*" created "${trace}")
foreach(line IN LISTS created)
  if(line MATCHES "style=([0-9a-f]+)")
    math(EXPR visible "0x${CMAKE_MATCH_1} & 0x10000000")
    if(visible)
      message(FATAL_ERROR "a window was shown: ${line}")
    endif()
  endif()
endforeach()
