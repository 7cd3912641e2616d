# Libraries of the Linux build, all from Debian packages.
find_package(Boost 1.74 REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)

# What the shared code links, and what this OS's side of the seam adds.
add_library(korvo_core_deps INTERFACE)
target_link_libraries(korvo_core_deps INTERFACE Boost::headers nlohmann_json::nlohmann_json
  CURL::libcurl OpenSSL::Crypto PkgConfig::LIBZIP Threads::Threads)
add_library(korvo_platform_deps INTERFACE)
target_link_libraries(korvo_platform_deps INTERFACE PkgConfig::GTK PkgConfig::WEBKIT PkgConfig::X11
  PkgConfig::GIO OpenSSL::Crypto)
