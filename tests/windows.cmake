# The Windows build's tests, run under Wine (CMAKE_CROSSCOMPILING_EMULATOR):
# each suite is one executable in one Wine process, since every Wine start
# costs a second or two.
# Wine runs every Windows test in one prefix kept outside the clone, made once
# (wineboot takes 10-20 s) and reused; no display, no Mono or Gecko prompts.
# One Wine server per prefix serves the whole run: a setup fixture starts it
# and Wine's services, detached from every test's output, and a cleanup
# fixture ends it after the last test (tests/windows/wine_server.sh says why).
if(DEFINED ENV{KORVO_CACHE})
  set(_cache "$ENV{KORVO_CACHE}")
else()
  set(_cache "$ENV{HOME}/.cache/korvo")
endif()
set(KORVO_WINE_ENV "WINEPREFIX=${_cache}/wine" "WINEDEBUG=-all" "WINEDLLOVERRIDES=mscoree,mshtml="
  "DISPLAY=" "WAYLAND_DISPLAY=")
set(_wine_server "${CMAKE_CURRENT_SOURCE_DIR}/windows/wine_server.sh")
# korvo_wine_fixture(NAME ENVIRONMENT...): the server's start and end for the
# prefix in ENVIRONMENT, as the fixture NAME.
function(korvo_wine_fixture name)
  add_test(NAME ${name}_server_start COMMAND bash "${_wine_server}" start
    "${CMAKE_CROSSCOMPILING_EMULATOR}")
  add_test(NAME ${name}_server_stop COMMAND bash "${_wine_server}" stop
    "${CMAKE_CROSSCOMPILING_EMULATOR}")
  set_tests_properties(${name}_server_start PROPERTIES FIXTURES_SETUP ${name})
  set_tests_properties(${name}_server_stop PROPERTIES FIXTURES_CLEANUP ${name})
  set_tests_properties(${name}_server_start ${name}_server_stop PROPERTIES LABELS windows
    TIMEOUT 120 ENVIRONMENT "${ARGN}")
endfunction()
korvo_wine_fixture(wine ${KORVO_WINE_ENV})
set(_wine_run bash "${CMAKE_CURRENT_SOURCE_DIR}/windows/wine_run.sh")
# korvo_wine_test(NAME PROGRAM [ARGUMENTS...]): PROGRAM (a target or a
# command) under Wine through wine_run.sh.
function(korvo_wine_test name program)
  if(TARGET ${program})
    set(program "$<TARGET_FILE:${program}>")
  endif()
  add_test(NAME ${name} COMMAND ${_wine_run} "${CMAKE_CROSSCOMPILING_EMULATOR}" "${program}" ${ARGN})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine LABELS windows TIMEOUT 120
    ENVIRONMENT "${KORVO_WINE_ENV}")
endfunction()

# Logic above the seam, against the fake platform (sources gathered in
# CMakeLists.txt).
# Suites built on POSIX facilities run on Linux only: raw BSD-socket servers
# (http, provision, hostile_service), fork and wait (elevate, session), the Linux stand-in core
# and its proxies (connect, tunnel), POSIX permission bits (private_files).
foreach(_posix connect elevate hostile_service http private_files provision session tunnel)
  list(REMOVE_ITEM UNIT_SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/unit/${_posix}_test.cpp")
endforeach()
add_executable(korvo_tests ${UNIT_SOURCES} ${FAKE_SOURCES})
target_include_directories(korvo_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/fake")
target_compile_definitions(korvo_tests PRIVATE KORVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  KORVO_UI_DIST="${KORVO_UI_DIST}")
target_link_libraries(korvo_tests PRIVATE korvo_test_support korvo_core GTest::gtest_main GTest::gmock)
target_include_directories(korvo_tests PRIVATE "${PROJECT_SOURCE_DIR}/client/windows")
# Two checks read POSIX permission bits, which Windows files do not carry
# (the data folder's ACL comes from the user's profile), and two plant
# symbolic links, which Wine cannot make; they run on Linux.
korvo_wine_test(windows_unit korvo_tests
  --gtest_filter=-RouteMode.SavedFileHasOwnerOnlyPermissions:ProxyTest.SavedValuesFileLivesWhileTheProxyIsOn:RouteMode.ALinkedFileIsNotReadAndKeepsProxy:ProxyTest.ASavedFileThatIsALinkIsNotRead)

# The Windows side of the seam against the real system calls, as far as Wine
# carries them. Routes, the elevation prompt and PowerShell have no working
# stand-in under Wine: they are compiled and linked here and tried on Windows.
file(GLOB SEAM_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/windows/*.cpp")
add_executable(korvo_windows_tests ${SEAM_SOURCES})
target_include_directories(korvo_windows_tests PRIVATE "${PROJECT_SOURCE_DIR}/client/windows"
  "${CMAKE_CURRENT_SOURCE_DIR}/support")
# wininet only here: the proxy test reads the connection's settings back.
target_link_libraries(korvo_windows_tests PRIVATE korvo_linked GTest::gtest wininet)
# korvo.exe's own starts show message boxes, so they run on a display below.
set(_start_suites "StartWithoutWebView2.*:ElevatedStart.*")
korvo_wine_test(windows_seam korvo_windows_tests "--gtest_filter=-${_start_suites}")
# Its icon check compares korvo.exe's pictures with the installer's.
set_tests_properties(windows_seam PROPERTIES FIXTURES_REQUIRED "wine;windows_package_built")

# The executable is a console program importing only system DLLs.
find_program(KORVO_MINGW_OBJDUMP x86_64-w64-mingw32-objdump REQUIRED)
add_test(NAME korvo_exe_imports COMMAND "${CMAKE_COMMAND}" "-DOBJDUMP=${KORVO_MINGW_OBJDUMP}"
  "-DEXE=$<TARGET_FILE:korvo>" -P "${CMAKE_CURRENT_SOURCE_DIR}/windows/check_exe.cmake")
set_tests_properties(korvo_exe_imports PROPERTIES LABELS windows)
# The downloadable zip, made by its one build target.
add_test(NAME windows_package COMMAND "${CMAKE_COMMAND}" "-DBUILD_DIR=${CMAKE_BINARY_DIR}"
  "-DZIP=${KORVO_WINDOWS_ZIP}" "-DWORK=${CMAKE_CURRENT_BINARY_DIR}/package-check"
  -P "${CMAKE_CURRENT_SOURCE_DIR}/windows/check_package.cmake")
set_tests_properties(windows_package PROPERTIES LABELS windows TIMEOUT 600
  FIXTURES_SETUP windows_package_built)
# The installer the same target made, run silently under Wine, then its
# uninstaller.
add_test(NAME windows_installer COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/windows/check_installer.sh"
  "${CMAKE_CROSSCOMPILING_EMULATOR}" "${KORVO_WINDOWS_SETUP}"
  "${CMAKE_BINARY_DIR}/package-windows/korvo.exe" "${PROJECT_VERSION}")
set_tests_properties(windows_installer PROPERTIES FIXTURES_REQUIRED "wine;windows_package_built"
  LABELS windows TIMEOUT 300 ENVIRONMENT "${KORVO_WINE_ENV}")
# The start-up check runs the built korvo.exe when there is one; the suite
# itself does not need it built.
set_source_files_properties("${CMAKE_CURRENT_SOURCE_DIR}/windows/start_test.cpp"
  "${CMAKE_CURRENT_SOURCE_DIR}/windows/restore_start_test.cpp"
  "${CMAKE_CURRENT_SOURCE_DIR}/windows/icon_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "KORVO_EXE=\"$<TARGET_FILE:korvo>\";KORVO_SETUP=\"${KORVO_WINDOWS_SETUP}\"")

# The window host against a stand-in WebView2 loader beside its executable,
# in real windows: Wine draws them on Xvfb, in a Wine prefix of their own so
# that the display-less suites keep theirs.
set(_window_dir "${CMAKE_CURRENT_BINARY_DIR}/window")
add_library(korvo_fake_webview2 SHARED "${CMAKE_CURRENT_SOURCE_DIR}/windows/window/fake_loader.cpp")
target_include_directories(korvo_fake_webview2 PRIVATE "${PROJECT_SOURCE_DIR}/client/windows")
target_link_libraries(korvo_fake_webview2 PRIVATE ole32)
set_target_properties(korvo_fake_webview2 PROPERTIES OUTPUT_NAME WebView2Loader PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY "${_window_dir}")
# The whole platform is linked: the session-end test switches the real proxy.
add_executable(korvo_window_tests "${CMAKE_CURRENT_SOURCE_DIR}/windows/window/host_test.cpp"
  "${CMAKE_CURRENT_SOURCE_DIR}/windows/window/session_end_test.cpp")
target_include_directories(korvo_window_tests PRIVATE "${PROJECT_SOURCE_DIR}/client"
  "${PROJECT_SOURCE_DIR}/client/windows" "${CMAKE_CURRENT_SOURCE_DIR}/support")
target_link_libraries(korvo_window_tests PRIVATE korvo_linked GTest::gtest_main ole32 user32)
set_target_properties(korvo_window_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${_window_dir}")
add_dependencies(korvo_window_tests korvo_fake_webview2)
list(TRANSFORM KORVO_WINE_ENV REPLACE "^WINEPREFIX=.*" "WINEPREFIX=${_cache}/wine-display"
  OUTPUT_VARIABLE _window_env)
list(FILTER _window_env EXCLUDE REGEX "^(DISPLAY|WAYLAND_DISPLAY)=")
# A link the window hands to the default browser goes nowhere in a test.
list(TRANSFORM _window_env REPLACE "^(WINEDLLOVERRIDES=.*)$" "\\1\\\\;winebrowser.exe=d")
# Its server starts without a display; each test brings its own Xvfb.
korvo_wine_fixture(wine_display ${_window_env} "DISPLAY=" "WAYLAND_DISPLAY=")
add_test(NAME windows_window COMMAND xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp"
  ${_wine_run} "${CMAKE_CROSSCOMPILING_EMULATOR}" "$<TARGET_FILE:korvo_window_tests>")
set_tests_properties(windows_window PROPERTIES FIXTURES_REQUIRED wine_display LABELS windows
  TIMEOUT 120 ENVIRONMENT "${_window_env}")
add_dependencies(korvo_windows_tests korvo_window_tests)
# The executable itself on a display: started as an ordinary user it finds
# no browser control to host, says so in a message box and ends with status 1
# without a window; started elevated on behalf of another account, or from a
# folder its user can write (the build's), it refuses.
add_test(NAME korvo_exits_without_window COMMAND xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp"
  ${_wine_run} "${CMAKE_CROSSCOMPILING_EMULATOR}" "$<TARGET_FILE:korvo_windows_tests>"
  "--gtest_filter=${_start_suites}")
set_tests_properties(korvo_exits_without_window PROPERTIES FIXTURES_REQUIRED wine_display
  LABELS windows TIMEOUT 180 ENVIRONMENT "${_window_env}")
