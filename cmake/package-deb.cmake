# The Debian package (make deb): the same files under /usr, built in its own
# tree with -DMORVIA_PACKAGE=deb and packed by CPack. Included from
# install-linux.cmake.
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/morvia-community)
configure_file(${morvia_linux_dir}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
set(changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND gzip -9n -c ${CMAKE_BINARY_DIR}/packaging/changelog > ${changelog_gz}
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
  COMMENT "Compressing the package changelog")
add_custom_target(morvia-deb-changelog ALL DEPENDS ${changelog_gz})
install(FILES ${morvia_linux_dir}/copyright ${changelog_gz} DESTINATION ${doc_dir})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvia-community)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Morvia Community developers <desktop@morvia.chat>")
set(CPACK_PACKAGE_VENDOR "Morvia Community developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client for Morvia communities")
set(CPACK_PACKAGE_DESCRIPTION "Shows your Morvia communities in a desktop window and keeps running in the
notification area: it signs you in again automatically, brings the window
forward for incoming chat and call requests and starts hidden at sign-in.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The local development server (app.py) needs Python; the hosted site does not.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3")
# The system's proxy settings come through GIO: glib-networking's resolvers,
# and libproxy's JavaScript runner for PAC scripts.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "glib-networking, libproxy1-plugin-webkit")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_INSTALL_DIRECTORY /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
