# The release preset refuses to configure until every build setting without a
# default is given, and names the missing ones. Included by tests/CMakeLists.txt
# to register the test; run with -P as the test itself.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  add_test(NAME release_settings
    COMMAND ${CMAKE_COMMAND} -DSRC=${PROJECT_SOURCE_DIR}
      -DWORK=${CMAKE_CURRENT_BINARY_DIR}/release_settings -P ${CMAKE_CURRENT_LIST_FILE})
  set_tests_properties(release_settings PROPERTIES LABELS e2e TIMEOUT 300)
  return()
endif()

set(_all
  KORVO_SERVICE_BASE_URL=https://vpn.example.test
  KORVO_SERVICE_DOMAIN=vpn.example.test
  KORVO_NODE_ADDRESS=192.0.2.10
  KORVO_CORE_URL=https://dl.example.test/Xray-linux-64.zip
  KORVO_CORE_SHA256=23cd9af937744d97776ee35ecad4972cf4b2109d1e0fe6be9930467608f7c8ae
  KORVO_CORE_BINARY_SHA256=0000000000000000000000000000000000000000000000000000000000000000
  KORVO_DRIVER_URL=https://dl.example.test/wintun-0.14.1.zip
  KORVO_DRIVER_SHA256=07c256185d6ee3652e09fa55c0b673e2624b565e02c4b9091c79ca7d2f24ef51
  KORVO_ECHO_URL=https://echo.example.test/ip)

# Configures the release preset in a fresh folder with the given settings.
function(configure_release name out_result out_text)
  set(_dir "${WORK}/${name}")
  file(REMOVE_RECURSE "${_dir}")
  set(_defs "")
  foreach(_setting IN LISTS ARGN)
    list(APPEND _defs "-D${_setting}")
  endforeach()
  execute_process(
    COMMAND ${CMAKE_COMMAND} --preset release -B "${_dir}" ${_defs}
    WORKING_DIRECTORY "${SRC}"
    RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  file(REMOVE_RECURSE "${_dir}")
  # The message is wrapped to the terminal width; compare it on one line.
  string(REGEX REPLACE "[ \t\r\n]+" " " _out "${_out}")
  set(${out_result} "${_result}" PARENT_SCOPE)
  set(${out_text} "${_out}" PARENT_SCOPE)
endfunction()

function(expect_refusal name missing)
  configure_release(${name} _result _text ${ARGN})
  if(_result EQUAL 0)
    message(FATAL_ERROR "${name}: the release preset configured without ${missing}")
  endif()
  list(JOIN missing ", " _want)
  string(FIND "${_text}" "these settings must be given with -D: ${_want} " _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "${name}: the message does not name exactly ${_want}:\n${_text}")
  endif()
endfunction()

expect_refusal(none
  "KORVO_SERVICE_BASE_URL;KORVO_SERVICE_DOMAIN;KORVO_NODE_ADDRESS;KORVO_CORE_URL;KORVO_CORE_SHA256;KORVO_CORE_BINARY_SHA256;KORVO_DRIVER_URL;KORVO_DRIVER_SHA256;KORVO_ECHO_URL")

set(_some ${_all})
list(FILTER _some EXCLUDE REGEX "^KORVO_(NODE_ADDRESS|ECHO_URL)=")
expect_refusal(some "KORVO_NODE_ADDRESS;KORVO_ECHO_URL" ${_some})

configure_release(all _result _text ${_all})
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "all: the release preset refused the complete settings:\n${_text}")
endif()
