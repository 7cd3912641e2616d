# Libraries of the Linux build, all from Debian packages.
find_package(Boost 1.74 REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)

# GTK's pkg-config exports every symbol of the executable (for GtkBuilder's
# handlers by name, which nothing here uses); the table would only cost memory.
foreach(_gtk_target PkgConfig::GTK PkgConfig::WEBKIT)
  get_target_property(_options ${_gtk_target} INTERFACE_LINK_OPTIONS)
  if(_options)
    list(REMOVE_ITEM _options "-Wl,--export-dynamic")
    set_target_properties(${_gtk_target} PROPERTIES INTERFACE_LINK_OPTIONS "${_options}")
  endif()
endforeach()

# What the shared code links, and what this OS's side of the seam adds.
# libcurl, libzip and libcrypto are loaded at their first use
# (client/linux/*_on_demand_linux.cpp): only their headers are used here.
add_library(korvo_core_deps INTERFACE)
target_include_directories(korvo_core_deps INTERFACE ${CURL_INCLUDE_DIRS} ${OPENSSL_INCLUDE_DIR}
  ${LIBZIP_INCLUDE_DIRS})
target_link_libraries(korvo_core_deps INTERFACE Boost::headers nlohmann_json::nlohmann_json
  ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS})
# GTK, WebKitGTK and X11 are loaded when the window is made
# (client/linux/window_libraries_linux.cpp): only their headers are used here,
# so a process without a window (the root helper) never maps them.
add_library(korvo_platform_deps INTERFACE)
foreach(_window_target PkgConfig::GTK PkgConfig::WEBKIT PkgConfig::X11)
  get_target_property(_dirs ${_window_target} INTERFACE_INCLUDE_DIRECTORIES)
  get_target_property(_flags ${_window_target} INTERFACE_COMPILE_OPTIONS)
  target_include_directories(korvo_platform_deps SYSTEM INTERFACE ${_dirs})
  if(_flags)
    target_compile_options(korvo_platform_deps INTERFACE ${_flags})
  endif()
endforeach()
target_link_libraries(korvo_platform_deps INTERFACE PkgConfig::GIO)
