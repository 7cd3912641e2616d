# The Debian package of this build: its contents, control fields and shipped
# files checked with Debian's tools, then installed into a throwaway root,
# started under Xvfb and removed again. Packages the binaries this build made
# (stripped by CPack). The test command runs it on the optimised dev-settings
# build (preset dev-release), the build type users get.
if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
  return()
endif()
add_test(NAME package_deb
  COMMAND xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp"
          bash "${CMAKE_CURRENT_SOURCE_DIR}/e2e/package/check.sh" "${CMAKE_BINARY_DIR}")
set_tests_properties(package_deb PROPERTIES
  LABELS "e2e;package" RESOURCE_LOCK korvo_ports TIMEOUT 300 SKIP_RETURN_CODE 77)
