# The Debian package (`package` target): the client, its manual page,
# launcher entry, icon, metainfo and the polkit action under which pkexec
# starts the client's root helper (`/usr/bin/korvo --helper`, no window, no
# display kept), naming Korvo in the prompt. Files land under /usr; CPack
# strips the binary.

set(_pkg "${PROJECT_SOURCE_DIR}/packaging/linux")
set(_gen "${CMAKE_BINARY_DIR}/packaging")
set(_id org.korvo.Korvo)

find_program(RSVG_CONVERT rsvg-convert REQUIRED)
find_program(GZIP gzip REQUIRED)

# The PNG is drawn from the SVG, so the two never differ.
add_custom_command(OUTPUT "${_gen}/${_id}.png"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${_gen}"
  COMMAND "${RSVG_CONVERT}" -w 256 -h 256 -o "${_gen}/${_id}.png" "${_pkg}/${_id}.svg"
  DEPENDS "${_pkg}/${_id}.svg" VERBATIM)
configure_file("${_pkg}/changelog.in" "${_gen}/changelog" @ONLY)
# Debian wants the changelog compressed the same way on every build.
add_custom_command(OUTPUT "${_gen}/changelog.gz"
  COMMAND "${GZIP}" -9nkf "${_gen}/changelog"
  DEPENDS "${_gen}/changelog" VERBATIM)
add_custom_command(OUTPUT "${_gen}/korvo.1.gz"
  COMMAND "${GZIP}" -9nc "${_pkg}/korvo.1" > "${_gen}/korvo.1.gz"
  DEPENDS "${_pkg}/korvo.1")
add_custom_target(korvo_package_files ALL
  DEPENDS "${_gen}/${_id}.png" "${_gen}/changelog.gz" "${_gen}/korvo.1.gz")

install(TARGETS korvo RUNTIME DESTINATION bin)
install(FILES "${_pkg}/${_id}.desktop" DESTINATION share/applications)
install(FILES "${_pkg}/${_id}.metainfo.xml" DESTINATION share/metainfo)
install(FILES "${_pkg}/${_id}.policy" DESTINATION share/polkit-1/actions)
install(FILES "${_pkg}/${_id}.svg" DESTINATION share/icons/hicolor/scalable/apps)
install(FILES "${_gen}/${_id}.png" DESTINATION share/icons/hicolor/256x256/apps)
install(FILES "${_pkg}/copyright" "${_gen}/changelog.gz" DESTINATION share/doc/korvo)
install(FILES "${_gen}/korvo.1.gz" DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvo)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR Korvo)
set(CPACK_PACKAGE_CONTACT "Korvo <support@korvo.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client of the Korvo VPN service")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Korvo signs the user in to the Korvo VPN service and connects with one
button, through the system proxy or, with administrator rights, for all
traffic. The window is a GTK 3 web view.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Appended to what dpkg-shlibdeps finds: the client starts its root helper
# through /usr/bin/pkexec (by full path, the window itself never restarts as
# root), and libcurl (curl_multi_poll: 7.66), libzip and libcrypto, the
# leak guard's libnftables (the table flag owner: 0.9.9), and the window's
# GTK 3 (gtk_show_uri_on_window: 3.22), WebKitGTK 4.1 and X11, are loaded at
# their first use, so the binary does not name them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec, libcurl4 (>= 7.66.0), libzip4 (>= 1.0), \
libssl3 (>= 3.0.0), libnftables1 (>= 0.9.9), libgtk-3-0 (>= 3.22), libwebkit2gtk-4.1-0 (>= 2.36), \
libx11-6")
include(CPack)
