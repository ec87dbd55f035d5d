# CPack: one Debian package per install component (see Install.cmake). Their dependencies on
# Debian's shared libraries are found by dpkg-shlibdeps; the ones the maintainer scripts and the
# modules loaded at run time need are named here. Built by scripts/package, which configures with
# CMAKE_INSTALL_PREFIX=/usr and Debian's hardening flags.
get_property(ZIR_COMPONENTS GLOBAL PROPERTY ZIR_INSTALLED_COMPONENTS)
list(REMOVE_DUPLICATES ZIR_COMPONENTS)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zir)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZIR_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZIR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VENDOR "Zir farm operations")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Management suite of an online game's server farm")
# The packages install where this build was configured to (scripts/package: /usr), which is also
# the directory the service units name. The option files go to /etc, outside that prefix.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
# The programs are stripped; their debug information goes to a -dbgsym package of each (files
# under /usr/lib/debug/.build-id/), where the crash report's reader finds it when it is installed.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_COMPONENTS_ALL ${ZIR_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ZIR_DEBIAN_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://zir-games.net/farm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(ZIR_EXACT_VERSION "${PROJECT_VERSION}-${ZIR_DEBIAN_RELEASE}")
# Files that moved in 0.9.0-2: the tray module from zir-castellan and registrar from zir-desktop
# into packages of their own, the demo game servers out of zir-bailiff. The packages that took
# them over replace the older ones, so that an upgrade does not stop on a file in two packages.
set(ZIR_SPLIT_VERSION "0.9.0-2~")

# The crash report loads its stack walker and debug-information reader at run time, which
# dpkg-shlibdeps cannot see; without them a crash still leaves its report, with fewer details.
set(ZIR_CRASH_REPORT_LIBRARIES "libunwind8, libdw1")

# The maintainer scripts of a service, made from one template; the option file in /etc is a
# conffile (an operator's change survives an upgrade).
function(zir_service_control_files component service)
  set(PACKAGE ${ZIR_PACKAGE_${component}})
  set(SERVICE ${service})
  set(dir ${CMAKE_BINARY_DIR}/dist/${PACKAGE}/control)
  foreach(script postinst prerm postrm)
    configure_file(${ZIR_DIST_DIR}/debian/${script}.in ${dir}/${script} @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE)
  endforeach()
  file(WRITE ${dir}/conffiles "/etc/default/${service}\n")
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA ${dir}/postinst ${dir}/prerm ${dir}/postrm ${dir}/conffiles
      PARENT_SCOPE)
endfunction()

set(CPACK_DEBIAN_CASTELLAN_PACKAGE_NAME zir-castellan)
set(CPACK_DEBIAN_CASTELLAN_PACKAGE_SECTION net)
# adduser makes the user where systemd-sysusers is missing (a root without systemd).
set(CPACK_DEBIAN_CASTELLAN_PACKAGE_DEPENDS "adduser")
# registrar's command line adds the first operator account on the server; the tray and console
# window (zir-desktop) only matter where castellan runs on a desktop.
set(CPACK_DEBIAN_CASTELLAN_PACKAGE_RECOMMENDS "zir-registrar (= ${ZIR_EXACT_VERSION}), ${ZIR_CRASH_REPORT_LIBRARIES}")
set(CPACK_DEBIAN_CASTELLAN_PACKAGE_SUGGESTS "zir-desktop")
zir_service_control_files(castellan castellan)
set(CPACK_DEBIAN_CASTELLAN_DESCRIPTION
    "Management server of a game server farm\ncastellan keeps the management database (operator accounts and run infos),\naccepts operator consoles on TCP 10118 and one agent per game machine on TCP\n10117, relays the operators' commands to the agents and the agents' reports\nto the consoles, and reports user counts. Runs as the systemd service\ncastellan.service in /var/lib/castellan.")

set(CPACK_DEBIAN_REGISTRAR_PACKAGE_NAME zir-registrar)
set(CPACK_DEBIAN_REGISTRAR_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_REGISTRAR_PACKAGE_REPLACES "zir-desktop (<< ${ZIR_SPLIT_VERSION})")
set(CPACK_DEBIAN_REGISTRAR_PACKAGE_BREAKS "zir-desktop (<< ${ZIR_SPLIT_VERSION})")
set(CPACK_DEBIAN_REGISTRAR_DESCRIPTION
    "Setup editor of a game server farm's management database (command line)\nregistrar edits the machines, executable paths, options, run infos and\noperator accounts of castellan's management database and writes the agents'\nsetup file, without any desktop library. Its windows come with zir-desktop.")

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME zir-desktop)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION admin)
# registrar's windows are a module of the program in zir-registrar, and must be of its build.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "zir-registrar (= ${ZIR_EXACT_VERSION})")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_RECOMMENDS "hicolor-icon-theme")
# castellan's tray module takes its code from castellan: only the castellan of its own build.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_REPLACES "zir-castellan (<< ${ZIR_SPLIT_VERSION})")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_BREAKS "zir-castellan (<< ${ZIR_EXACT_VERSION}), zir-castellan (>> ${ZIR_EXACT_VERSION})")
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION
    "Desktop programs of a game server farm's management\nsteward, the operator console; tallyman, the binding tool that writes the\nconsole's bind file; the windows of registrar, the setup editor; and the\ntray icon and console window of castellan when it runs on a desktop.")

set(CPACK_DEBIAN_BAILIFF_PACKAGE_NAME zir-bailiff)
set(CPACK_DEBIAN_BAILIFF_PACKAGE_SECTION net)
set(CPACK_DEBIAN_BAILIFF_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_BAILIFF_PACKAGE_RECOMMENDS "${ZIR_CRASH_REPORT_LIBRARIES}")
set(CPACK_DEBIAN_BAILIFF_PACKAGE_SUGGESTS "zir-demo-servers")
zir_service_control_files(bailiff bailiff)
set(CPACK_DEBIAN_BAILIFF_DESCRIPTION
    "Agent of a game machine of a game server farm\nbailiff connects to castellan's agent port, starts and stops the machine's\ngame server processes as the operators command and reports their state and\nuser counts. Runs as the systemd service bailiff.service in\n/var/lib/bailiff.")

set(CPACK_DEBIAN_DEMO_PACKAGE_NAME zir-demo-servers)
set(CPACK_DEBIAN_DEMO_PACKAGE_SECTION games)
set(CPACK_DEBIAN_DEMO_PACKAGE_REPLACES "zir-bailiff (<< ${ZIR_SPLIT_VERSION})")
set(CPACK_DEBIAN_DEMO_PACKAGE_BREAKS "zir-bailiff (<< ${ZIR_SPLIT_VERSION})")
set(CPACK_DEBIAN_DEMO_DESCRIPTION
    "Demo game servers for a game server farm's agent\nOne demo server per server type (login, auth, game, database agent, UID,\nchat) in /usr/libexec/zir/demo, for a demo or test farm run by bailiff. Not\nneeded on the machines of a real farm.")

include(CPack)
