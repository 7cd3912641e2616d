# Libraries of the Windows cross build. curl (Schannel), libzip and GoogleTest
# come from a prefix that scripts/mingw_deps.sh builds once into the user's
# cache; zlib is Debian's static MinGW build; Boost and nlohmann/json are the
# host's header-only packages.
set(KORVO_MINGW_PREFIX "" CACHE PATH "Prefix of the cross-built Windows libraries (empty: build or reuse the cached one)")
if(NOT KORVO_MINGW_PREFIX)
  execute_process(COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/mingw_deps.sh"
    OUTPUT_VARIABLE _out RESULT_VARIABLE _rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "scripts/mingw_deps.sh failed (${_rc})")
  endif()
  string(REGEX REPLACE ".*\n" "" _prefix "${_out}")
  set(KORVO_MINGW_PREFIX "${_prefix}" CACHE PATH "" FORCE)
endif()
message(STATUS "Windows libraries from ${KORVO_MINGW_PREFIX}")

# The static zlib, also for the libraries' own lookups of it (the sysroot has
# the DLL's import library too).
set(ZLIB_LIBRARY "/usr/x86_64-w64-mingw32/lib/libz.a" CACHE FILEPATH "Static MinGW zlib")
set(ZLIB_INCLUDE_DIR "/usr/x86_64-w64-mingw32/include" CACHE PATH "MinGW zlib headers")
set(_nopath NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED CONFIG PATHS "${KORVO_MINGW_PREFIX}/lib/cmake/CURL" ${_nopath})
find_package(libzip REQUIRED CONFIG PATHS "${KORVO_MINGW_PREFIX}/lib/cmake/libzip" ${_nopath})
find_package(GTest REQUIRED CONFIG PATHS "${KORVO_MINGW_PREFIX}/lib/cmake/GTest" ${_nopath})

# The host's header-only libraries, seen through a folder of their own so that
# the rest of /usr/include (glibc's headers) stays out of the cross build.
set(_hostinc "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${_hostinc}")
foreach(_dir boost nlohmann)
  file(CREATE_LINK "/usr/include/${_dir}" "${_hostinc}/${_dir}" SYMBOLIC)
endforeach()
add_library(korvo_host_headers INTERFACE)
target_include_directories(korvo_host_headers SYSTEM INTERFACE "${_hostinc}")
target_compile_definitions(korvo_host_headers INTERFACE BOOST_ALL_NO_LIB)

# Windows 10 and later; Unicode entry points; no min/max macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX
  WIN32_LEAN_AND_MEAN)
# One executable that needs only the system's DLLs.
add_link_options(-static -static-libgcc -static-libstdc++)

add_library(korvo_core_deps INTERFACE)
target_link_libraries(korvo_core_deps INTERFACE korvo_host_headers CURL::libcurl libzip::zip
  ZLIB::ZLIB Threads::Threads ws2_32 mswsock bcrypt)
add_library(korvo_platform_deps INTERFACE)
# fwpuclnt: the leak guard's filters (client/windows/guard_windows.cpp).
target_link_libraries(korvo_platform_deps INTERFACE crypt32 advapi32 shell32 ole32 user32
  iphlpapi fwpuclnt)
