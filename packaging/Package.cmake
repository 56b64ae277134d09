# The Debian package: cpack -G DEB in the build folder. It holds the three programs, the desktop entry,
# icon and metainfo of the window, the man pages, the bash completion of the command line and the settings
# template /etc/xdg/Vexlor/pelmora-j1939/pelmora-j1939.ini (a conffile, so that dpkg keeps a changed one).
# The dependencies come from dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME pelmora-j1939)
set(CPACK_PACKAGE_VENDOR Vexlor)
set(CPACK_PACKAGE_CONTACT "Vexlor")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "configuration and service tool for J1939 pressure transmitters")
set(CPACK_PACKAGE_DESCRIPTION
    "Find a pressure transmitter on a CAN bus by its J1939 address claim, read its NAME, message\n"
    "identifier, PGN/SPN and repetition rate, change them from a catalogue of pressure parameters and\n"
    "write them back. Development pages add service mode, node reset, object reads, address-claim test\n"
    "frames, decoders and an EEPROM editor. The package holds the window pelmora-j1939, the command line\n"
    "pelmora-j1939-cli and the simulated transmitter pelmora-j1939-sim.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# The settings template goes to an absolute folder (/etc/xdg): everything is staged through DESTDIR, with
# /usr as the install prefix whatever the build folder's CMAKE_INSTALL_PREFIX is.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
configure_file(${CMAKE_CURRENT_LIST_DIR}/conffiles ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles COPYONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles)

# The install rules read XDG_CONFIG_DIRS for the settings folder; the package's is always /etc/xdg.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/PackageConfig.cmake)

include(CPack)
