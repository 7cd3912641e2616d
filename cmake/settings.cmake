# Build settings: one cache variable per setting, written into a generated header
# (and, for the service base URL and the node label, into the page's build).
#
# Profile "dev" points everything at the local stand-ins in tools/; profile
# "release" takes nothing for granted and refuses to configure without the real
# values. Known digests of the pinned archives, for release builds:
#   Xray-core v26.3.27 Xray-windows-64.zip  d004c39288ce9ada487c6f398c7c545f7d749e44bdfdd59dbc9f865afba4e1ad
#   Xray-core v26.3.27 Xray-linux-64.zip    23cd9af937744d97776ee35ecad4972cf4b2109d1e0fe6be9930467608f7c8ae
# KORVO_CORE_BINARY_SHA256 is the digest of the core program inside the core
# archive (Xray-linux-64.zip's "xray"): the root helper runs only that program.
#   wintun-0.14.1.zip                       07c256185d6ee3652e09fa55c0b673e2624b565e02c4b9091c79ca7d2f24ef51

set(KORVO_PROFILE "dev" CACHE STRING "dev (local stand-ins) or release")
set(KORVO_DEV_PORT 47880 CACHE STRING "Loopback port of the development service")

set(_korvo_settings
  KORVO_SERVICE_BASE_URL KORVO_SERVICE_DOMAIN KORVO_NODE_ADDRESS KORVO_NODE_LABEL
  KORVO_CORE_TAG KORVO_CORE_URL KORVO_CORE_SHA256 KORVO_CORE_BINARY_SHA256 KORVO_DRIVER_URL KORVO_DRIVER_SHA256
  KORVO_ECHO_URL)

if(KORVO_PROFILE STREQUAL "dev")
  set(_dev "http://127.0.0.1:${KORVO_DEV_PORT}")
  set(_default_KORVO_SERVICE_BASE_URL "${_dev}")
  set(_default_KORVO_SERVICE_DOMAIN "127.0.0.1")
  set(_default_KORVO_NODE_ADDRESS "127.0.0.2")
  set(_default_KORVO_NODE_LABEL "Helsinki")
  set(_default_KORVO_CORE_TAG "v26.3.27")
  set(_default_KORVO_CORE_URL "${_dev}/dist/Xray-linux-64.zip")
  # "auto": the digest of the development core archive that tools/ builds.
  set(_default_KORVO_CORE_SHA256 "auto")
  # "auto": the digest of the core program packed into that archive.
  set(_default_KORVO_CORE_BINARY_SHA256 "auto")
  set(_default_KORVO_DRIVER_URL "${_dev}/dist/wintun-0.14.1.zip")
  set(_default_KORVO_DRIVER_SHA256 "auto")
  set(_default_KORVO_ECHO_URL "${_dev}/ip")
elseif(KORVO_PROFILE STREQUAL "release")
  set(_default_KORVO_NODE_LABEL "Helsinki")
  set(_default_KORVO_CORE_TAG "v26.3.27")
else()
  message(FATAL_ERROR "KORVO_PROFILE must be dev or release, not '${KORVO_PROFILE}'")
endif()

set(_missing "")
foreach(_name IN LISTS _korvo_settings)
  set(${_name} "${_default_${_name}}" CACHE STRING "Build setting ${_name}")
  if("${${_name}}" STREQUAL "")
    list(APPEND _missing ${_name})
  endif()
endforeach()
if(_missing)
  list(JOIN _missing ", " _missing_text)
  message(FATAL_ERROR "Release build: these settings must be given with -D: ${_missing_text}")
endif()
foreach(_name KORVO_CORE_SHA256 KORVO_CORE_BINARY_SHA256 KORVO_DRIVER_SHA256)
  if(KORVO_PROFILE STREQUAL "release" AND "${${_name}}" STREQUAL "auto")
    message(FATAL_ERROR "Release build: ${_name} must be the real digest, not auto")
  endif()
  if(NOT "${${_name}}" STREQUAL "auto" AND NOT "${${_name}}" MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "${_name} must be 64 lower-case hexadecimal digits")
  endif()
  string(LENGTH "${${_name}}" _len)
  if(NOT "${${_name}}" STREQUAL "auto" AND NOT _len EQUAL 64)
    message(FATAL_ERROR "${_name} must be 64 lower-case hexadecimal digits")
  endif()
endforeach()

set(KORVO_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in"
               "${KORVO_GENERATED_DIR}/build_settings.h" @ONLY)
