# Brings the development archives' digests from a host build into a cross
# build: configures the host build when it has never been, builds its digests,
# and copies the header when its content differs.
#   cmake -DSRC=dir -DHOST=dir -DOUT=header -P host_digests.cmake
if(NOT EXISTS "${HOST}/CMakeCache.txt")
  execute_process(COMMAND "${CMAKE_COMMAND}" --preset dev -B "${HOST}" WORKING_DIRECTORY "${SRC}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configuring the host build in ${HOST} failed")
  endif()
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${HOST}" --target korvo_dev_digests
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the development archives in ${HOST} failed")
endif()
file(COPY_FILE "${HOST}/generated/dev_digests.h" "${OUT}" ONLY_IF_DIFFERENT)
