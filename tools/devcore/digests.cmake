# Writes the SHA-256 digests of the development archives into a header,
# touching the header only when its content changes.
#   cmake -DCORE=zip -DCORE_BIN=program -DDRIVER=zip -DOUT=header -DSTAMP=file -P digests.cmake
file(SHA256 "${CORE}" core)
file(SHA256 "${CORE_BIN}" core_bin)
file(SHA256 "${DRIVER}" driver)
set(content "#pragma once\n#define KORVO_DEV_CORE_SHA256 \"${core}\"\n#define KORVO_DEV_CORE_BINARY_SHA256 \"${core_bin}\"\n#define KORVO_DEV_DRIVER_SHA256 \"${driver}\"\n")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
file(TOUCH "${STAMP}")
