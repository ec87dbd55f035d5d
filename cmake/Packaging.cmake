# CPack: one Debian package per install component (see Install.cmake). Their dependencies on
# Debian's shared libraries are found by dpkg-shlibdeps; the ones the maintainer scripts need
# are named here. Built by scripts/package, which configures with CMAKE_INSTALL_PREFIX=/usr.
get_property(ZIR_COMPONENTS GLOBAL PROPERTY ZIR_INSTALLED_COMPONENTS)
list(REMOVE_DUPLICATES ZIR_COMPONENTS)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zir)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Zir farm operations <farm-ops@localhost>")
set(CPACK_PACKAGE_VENDOR "Zir farm operations")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Management suite of an online game's server farm")
# The packages install where this build was configured to (scripts/package: /usr), which is also
# the directory the service units name.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
# Not stripped: the crash report reads the programs' own debug information for function names
# and source lines.
set(CPACK_STRIP_FILES OFF)
set(CPACK_COMPONENTS_ALL ${ZIR_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_CASTELLAN_PACKAGE_NAME zir-castellan)
set(CPACK_DEBIAN_CASTELLAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_CASTELLAN_PACKAGE_DEPENDS "adduser")
# The crash report loads its stack walker and debug-information reader at run time, which
# dpkg-shlibdeps cannot see; without them a crash still leaves its report, with fewer details.
set(ZIR_CRASH_REPORT_LIBRARIES "libunwind8, libdw1")
# registrar (in zir-desktop) adds the first operator account on the server.
set(CPACK_DEBIAN_CASTELLAN_PACKAGE_RECOMMENDS "zir-desktop, ${ZIR_CRASH_REPORT_LIBRARIES}")
set(CPACK_DEBIAN_CASTELLAN_PACKAGE_CONTROL_EXTRA
    ${ZIR_DIST_DIR}/debian/castellan/postinst ${ZIR_DIST_DIR}/debian/castellan/prerm
    ${ZIR_DIST_DIR}/debian/castellan/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_CASTELLAN_DESCRIPTION
    "Management server of a game server farm\ncastellan keeps the management database (operator accounts and run infos), accepts\noperator consoles on TCP 10118 and one agent per game machine on TCP 10117, relays the\noperators' commands to the agents and the agents' reports to the consoles, and reports\nuser counts. Runs as the systemd service castellan.service in /var/lib/castellan.")

set(CPACK_DEBIAN_BAILIFF_PACKAGE_NAME zir-bailiff)
set(CPACK_DEBIAN_BAILIFF_PACKAGE_SECTION net)
set(CPACK_DEBIAN_BAILIFF_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_BAILIFF_PACKAGE_RECOMMENDS "${ZIR_CRASH_REPORT_LIBRARIES}")
set(CPACK_DEBIAN_BAILIFF_PACKAGE_CONTROL_EXTRA
    ${ZIR_DIST_DIR}/debian/bailiff/postinst ${ZIR_DIST_DIR}/debian/bailiff/prerm
    ${ZIR_DIST_DIR}/debian/bailiff/postrm)
set(CPACK_DEBIAN_BAILIFF_DESCRIPTION
    "Agent of a game machine, with demo game servers\nbailiff connects to castellan's agent port, starts and stops the machine's game server\nprocesses as the operators command and reports their state and user counts. Runs as the\nsystemd service bailiff.service in /var/lib/bailiff. The demo game servers (one per\nserver type) are in /usr/libexec/zir/demo.")

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME zir-desktop)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_RECOMMENDS "hicolor-icon-theme")
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION
    "Desktop programs of the game server farm management\nsteward, the operator console; registrar, the setup editor of the management database;\ntallyman, the binding tool that writes the console's bind file.")

include(CPack)
