# The Debian package: cpack -G DEB in the build folder. It holds the three programs, the desktop entry,
# icon and metainfo of the window, the man pages, the bash completion of the programs, the copyright
# file and changelog (/usr/share/doc/pelmora-j1939) and the settings template
# /etc/xdg/Vexlor/pelmora-j1939/pelmora-j1939.ini (a conffile, so that dpkg keeps a changed one). The
# dependencies come from dpkg-shlibdeps. Build it from a build configured with PELMORA_DEBIAN_BUILD_FLAGS
# (hardened, as scripts/test.sh does); lintian checks it there.
set(CPACK_PACKAGE_NAME pelmora-j1939)
set(CPACK_PACKAGE_VENDOR Vexlor)
set(CPACK_PACKAGE_CONTACT "Vexlor <packages@vexlor.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "configuration and service tool for J1939 pressure transmitters")
# Lines of at most 80 characters, as the control file's extended description wants them.
set(CPACK_PACKAGE_DESCRIPTION
    "Find a pressure transmitter on a CAN bus by its J1939 address claim, read\n"
    "its NAME, message identifier, PGN/SPN and repetition rate, change them from\n"
    "a catalogue of pressure parameters and write them back. Development pages\n"
    "add service mode, node reset, object reads, address-claim test frames,\n"
    "decoders and an EEPROM editor.\n"
    "\n"
    "The package holds the window pelmora-j1939, the command line\n"
    "pelmora-j1939-cli for scripts and test benches, and the simulated\n"
    "transmitter pelmora-j1939-sim.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# The settings template goes to an absolute folder (/etc/xdg): everything is staged through DESTDIR, with
# /usr as the install prefix whatever the build folder's CMAKE_INSTALL_PREFIX is.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The production records: Qt SQL loads its drivers as plugins, which dpkg-shlibdeps does not see. SQLite is
# the default database; PostgreSQL is for a plant's shared one.
set(CPACK_DEBIAN_PACKAGE_DEPENDS libqt6sql6-sqlite)
# candump and canplayer record and replay what the command line's dump writes; bash-completion loads the
# command line's completion (which builds on its helpers) from /usr/share/bash-completion/completions;
# Qt's socketcan plugin loads libsocketcan (when it is there) for the bit rate, the bus state and a
# controller restart.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "can-utils, bash-completion, libqt6sql6-psql, libsocketcan2")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
configure_file(${CMAKE_CURRENT_LIST_DIR}/conffiles ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles COPYONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles)

# The install rules read XDG_CONFIG_DIRS for the settings folder; the package's is always /etc/xdg.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/PackageConfig.cmake)

include(CPack)
