# Linux install rules: `cmake --install <build> --prefix P` (make install) and
# the .deb (make deb, MORVIA_PACKAGE=deb).
#
# Layout under the prefix:
#   lib/morvia-community/      the client, the site's files it runs from
#                              (app.py, static/, media/) and, for a per-user
#                              install, morvia-uninstall and install-manifest.txt
#   bin/morvia-community       relative link to the client
#   share/applications/morvia-community.desktop
#   share/icons/hicolor/{256x256,48x48}/apps/morvia-community.png
#
# A per-user install records what it wrote (files, links and the folders it
# had to create) in install-manifest.txt, which morvia-uninstall reads. The
# .deb has neither: the package manager owns those files, and the tray's
# uninstall item says so ("Uninstall unavailable").
include(GNUInstallDirs)

set(MORVIA_PACKAGE "" CACHE STRING "Empty for a per-user install (make install); deb for the Debian package")
set(morvia_private lib/morvia-community)
set(morvia_linux_dir ${PROJECT_SOURCE_DIR}/packaging/linux)

# Folders stay 0755 whatever the umask: lintian and other users must read them.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The 48 px rendering of the 256 px picture, for menus that want that size.
set(icon_256 ${PROJECT_SOURCE_DIR}/demo-site/media/style2.png)
set(icon_48 ${CMAKE_BINARY_DIR}/packaging/morvia-community-48.png)
add_custom_command(OUTPUT ${icon_48}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND gdk-pixbuf-thumbnailer -s 48 ${icon_256} ${icon_48}
  DEPENDS ${icon_256}
  COMMENT "Rendering the 48 px icon")
add_custom_target(morvia-install-files ALL DEPENDS ${icon_48})

set(bin_link ${CMAKE_BINARY_DIR}/packaging/bin/morvia-community)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging/bin)
if(NOT IS_SYMLINK ${bin_link})
  file(CREATE_LINK ../${morvia_private}/morvia-community ${bin_link} SYMBOLIC)
endif()

# First rule: which folders this install is about to create, so the
# uninstaller removes those and no folder that was there before. Folders an
# earlier install of ours created stay on the list.
install(CODE [[
  # The generated install script sets no policies of its own.
  cmake_policy(VERSION 3.25)
  set(_morvia_prefix "${CMAKE_INSTALL_PREFIX}")
  # The manifest is one path per line and CMake lists split at ";".
  if(NOT IS_ABSOLUTE "${_morvia_prefix}" OR _morvia_prefix MATCHES "[\n\r;]")
    message(FATAL_ERROR "the install prefix must be an absolute path without line breaks or \";\": ${_morvia_prefix}")
  endif()
  set(_morvia_root "$ENV{DESTDIR}${_morvia_prefix}")
  set(_morvia_created "")
  set(_morvia_old_manifest "${_morvia_root}/lib/morvia-community/install-manifest.txt")
  if(EXISTS "${_morvia_old_manifest}")
    file(STRINGS "${_morvia_old_manifest}" _morvia_old_lines)
    foreach(_line IN LISTS _morvia_old_lines)
      if(_line MATCHES "^dir (.*)$")
        list(APPEND _morvia_created "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endif()
  foreach(_leaf lib/morvia-community/static lib/morvia-community/media bin share/applications
                share/icons/hicolor/256x256/apps share/icons/hicolor/48x48/apps share/man/man1)
    # Up to the prefix itself, which an install into a new folder creates.
    set(_dir "${_morvia_prefix}/${_leaf}")
    while(TRUE)
      if(NOT EXISTS "$ENV{DESTDIR}${_dir}")
        list(APPEND _morvia_created "${_dir}")
      endif()
      if(_dir STREQUAL _morvia_prefix)
        break()
      endif()
      get_filename_component(_dir "${_dir}" DIRECTORY)
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES _morvia_created)
]])

install(TARGETS morvia-community RUNTIME DESTINATION ${morvia_private})
install(FILES ${PROJECT_SOURCE_DIR}/demo-site/app.py DESTINATION ${morvia_private})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/demo-site/static ${PROJECT_SOURCE_DIR}/demo-site/media
  DESTINATION ${morvia_private})
install(FILES ${bin_link} DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${icon_256} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME morvia-community.png)
install(FILES ${icon_48} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48/apps RENAME morvia-community.png)
set(man_page ${CMAKE_BINARY_DIR}/packaging/morvia-community.1.gz)
add_custom_command(OUTPUT ${man_page}
  COMMAND gzip -9n -c ${morvia_linux_dir}/morvia-community.1 > ${man_page}
  DEPENDS ${morvia_linux_dir}/morvia-community.1
  COMMENT "Compressing the manual page")
add_custom_target(morvia-man-page ALL DEPENDS ${man_page})
install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

if(MORVIA_PACKAGE STREQUAL "deb")
  # The package's files have fixed places, and /usr/bin is on every PATH.
  set(MORVIA_DESKTOP_EXEC morvia-community)
  configure_file(${morvia_linux_dir}/morvia-community.desktop.in ${CMAKE_BINARY_DIR}/packaging/morvia-community.desktop @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/morvia-community.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  include(${PROJECT_SOURCE_DIR}/cmake/package-deb.cmake)
  return()
endif()

install(PROGRAMS ${morvia_linux_dir}/morvia-uninstall DESTINATION ${morvia_private})

# The menu entry names the installed client by its full path, which is only
# known now (--prefix may differ from the configured prefix). Written by the
# same rules the client uses for its autostart entry.
install(CODE "set(_morvia_desktop_in \"${morvia_linux_dir}/morvia-community.desktop.in\")")
install(CODE "include(\"${PROJECT_SOURCE_DIR}/cmake/desktop-exec.cmake\")")
install(CODE [[
  morvia_desktop_exec(MORVIA_DESKTOP_EXEC "${_morvia_prefix}/lib/morvia-community/morvia-community")
  set(_entry "$ENV{DESTDIR}${_morvia_prefix}/share/applications/morvia-community.desktop")
  configure_file("${_morvia_desktop_in}" "${_entry}" @ONLY)
  message(STATUS "Installing: ${_entry}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_entry}")
]])

# Last rule: the manifest, one entry per line ("file <path>" for files and
# links, "dir <path>" for folders this install created), itself included.
install(CODE [[
  set(_manifest "${_morvia_root}/lib/morvia-community/install-manifest.txt")
  set(_text "prefix ${_morvia_prefix}\n")
  string(LENGTH "$ENV{DESTDIR}" _destdir_length)
  set(_files ${CMAKE_INSTALL_MANIFEST_FILES} "${_manifest}")
  list(REMOVE_DUPLICATES _files)
  foreach(_file IN LISTS _files)
    string(SUBSTRING "${_file}" ${_destdir_length} -1 _file)
    string(APPEND _text "file ${_file}\n")
  endforeach()
  foreach(_dir IN LISTS _morvia_created)
    string(APPEND _text "dir ${_dir}\n")
  endforeach()
  file(WRITE "${_manifest}" "${_text}")
  message(STATUS "Installing: ${_manifest}")
]])
