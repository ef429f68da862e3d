# Installing the app where Linux desktops look for it (the program, its desktop entry, its icon
# in the hicolor theme and its AppStream metadata), and the Debian package built from that.

include(GNUInstallDirs)

# One id names the desktop entry, the icon and the metadata, and is the window's class.
set(ORVANE_APP_ID community.orvane.OrvaneCommunity)
target_compile_definitions(orvane_window PRIVATE ORVANE_APP_ID="${ORVANE_APP_ID}")

install(TARGETS orvane-community RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/${ORVANE_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES packaging/${ORVANE_APP_ID}.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES packaging/${ORVANE_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The manual page, the changelog and the copyright file, gzipped without a timestamp as Debian
# wants them (the same bytes at every build).
set(doc_dir ${PROJECT_BINARY_DIR}/doc)
file(MAKE_DIRECTORY ${doc_dir})
foreach(source orvane-community.1 changelog)
  execute_process(COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/packaging/${source}
                  OUTPUT_FILE ${doc_dir}/${source}.gz COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS packaging/${source})
endforeach()
install(FILES ${doc_dir}/orvane-community.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${doc_dir}/changelog.gz packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Run from the build tree, the window finds its icon in share/icons beside the executable.
configure_file(packaging/${ORVANE_APP_ID}.svg
  ${PROJECT_BINARY_DIR}/share/icons/hicolor/scalable/apps/${ORVANE_APP_ID}.svg COPYONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane-community)
set(CPACK_PACKAGE_VENDOR Orvane)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop app of the Orvane Community service")
# Debian shows the description in 80 columns: each line stays under that.
set(CPACK_PACKAGE_DESCRIPTION
  "Shows your Orvane community's site in a native window and adapts it for the
desktop: the sidebar stays pinned, you can switch between communities from the
site's preferences, your session survives restarts, and you are shown as
present while the app is open.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Orvane Community for Linux <linux-app@orvane.community>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://www.orvane.community)
# The libraries the program links are found by dpkg-shlibdeps, never listed by hand; the web
# engine's sandbox runs its web processes under these two programs, which nothing links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "bubblewrap, xdg-dbus-proxy")
# Developer mode runs the service's own server with Python.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS python3)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
