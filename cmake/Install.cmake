# What `cmake --install` puts where, and the Debian packages CPack makes of it (scripts/package).
#
# One package per kind of machine, so that none pulls in what its machine does not run:
#   zir-castellan     the management server: castellan, castellan.service (no desktop library)
#   zir-registrar     the setup editor's command line, for the management machine
#   zir-desktop       an operator's desktop: steward, tallyman, registrar's windows, castellan's
#                     tray and console window, menu entries and icons
#   zir-bailiff       a game machine: the agent bailiff and bailiff.service
#   zir-demo-servers  the demo game servers, for a demo or test farm only
# Programs that people run go to bin/ with a manual page made from their --help; the demo game
# servers, which only the agent starts, to libexec/zir/demo/; the modules loaded on demand to
# lib/zir/. Each package carries its documentation in share/doc/<package>/.
#
# A program is installed once its target exists, so programs join the packages as their
# directories are added; zir_install_program() may also be called from a program's own CMakeLists.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/ManPages.cmake)

set(ZIR_PACKAGE_castellan zir-castellan)
set(ZIR_PACKAGE_registrar zir-registrar)
set(ZIR_PACKAGE_desktop zir-desktop)
set(ZIR_PACKAGE_bailiff zir-bailiff)
set(ZIR_PACKAGE_demo zir-demo-servers)
set(ZIR_DIST_DIR ${PROJECT_SOURCE_DIR}/dist)

# The services' option files belong in /etc for the packages (prefix /usr) and under the prefix
# for any other installation, as GNUInstallDirs has it.
# The units name the file where it is installed.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(ZIR_INSTALL_DEFAULTS_DIR /etc/default)
  set(ZIR_INSTALL_FULL_DEFAULTS_DIR /etc/default)
else()
  set(ZIR_INSTALL_DEFAULTS_DIR ${CMAKE_INSTALL_SYSCONFDIR}/default)
  set(ZIR_INSTALL_FULL_DEFAULTS_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default)
endif()

# zir_install_program(<target> COMPONENT <component> [DESTINATION dir] [MANUAL "summary"])
# MANUAL: a manual page made from the program's --help, with the summary as its NAME line.
function(zir_install_program target)
  cmake_parse_arguments(ARG "" "COMPONENT;DESTINATION;MANUAL" "" ${ARGN})
  if(NOT TARGET ${target})
    return()
  endif()
  if(NOT ARG_DESTINATION)
    set(ARG_DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${ARG_DESTINATION} COMPONENT ${ARG_COMPONENT})
  if(ARG_MANUAL)
    zir_man_page(${target} ${ARG_COMPONENT} "${ARG_MANUAL}")
  endif()
  set_property(GLOBAL APPEND PROPERTY ZIR_INSTALLED_COMPONENTS ${ARG_COMPONENT})
endfunction()

# A module a program loads on demand, in lib/zir/ (the programs look for it at ../lib/zir/ beside
# their own directory, a fixed path whatever the library directory).
function(zir_install_module target component)
  if(TARGET ${target})
    install(TARGETS ${target} LIBRARY DESTINATION lib/zir COMPONENT ${component})
    set_property(GLOBAL APPEND PROPERTY ZIR_INSTALLED_COMPONENTS ${component})
  endif()
endfunction()

# A desktop program's menu entry and icon (scalable and 48x48).
function(zir_install_menu_entry name)
  install(FILES ${ZIR_DIST_DIR}/applications/zir-${name}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT desktop)
  install(FILES ${ZIR_DIST_DIR}/icons/zir-${name}.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT desktop)
  install(FILES ${ZIR_DIST_DIR}/icons/48x48/zir-${name}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48/apps COMPONENT desktop)
  set_property(GLOBAL APPEND PROPERTY ZIR_INSTALLED_COMPONENTS desktop)
endfunction()

# A service: its unit (with the programs' installed directory filled in), its system user for
# systemd-sysusers, and its option file. Installed straight into the running system (no DESTDIR,
# the prefix /usr or /usr/local, as root), the user is made at once, as the packages do.
function(zir_install_service name component)
  set(ZIR_INSTALL_FULL_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
  configure_file(${ZIR_DIST_DIR}/systemd/${name}.service.in ${CMAKE_BINARY_DIR}/dist/${name}.service @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/dist/${name}.service DESTINATION lib/systemd/system COMPONENT ${component})
  set(sysusers ${ZIR_PACKAGE_${component}}.conf)
  install(FILES ${ZIR_DIST_DIR}/sysusers/${sysusers} DESTINATION lib/sysusers.d COMPONENT ${component})
  install(FILES ${ZIR_DIST_DIR}/default/${name} DESTINATION ${ZIR_INSTALL_DEFAULTS_DIR} COMPONENT ${component})
  install(CODE "
    if(\"\$ENV{DESTDIR}\" STREQUAL \"\" AND CMAKE_INSTALL_PREFIX MATCHES \"^/usr(/local)?$\")
      execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
      find_program(sysusers_program systemd-sysusers)
      if(uid STREQUAL \"0\" AND sysusers_program)
        message(STATUS \"Creating the system user of ${name}.service (systemd-sysusers ${sysusers})\")
        execute_process(COMMAND \${sysusers_program} \${CMAKE_INSTALL_PREFIX}/lib/sysusers.d/${sysusers})
      endif()
    endif()" COMPONENT ${component})
endfunction()

# Documentation of one package: the README, the copyright, the Debian changelog (compressed, as
# Debian keeps it) and the given docs/ files.
function(zir_install_docs component)
  set(package ${ZIR_PACKAGE_${component}})
  set(docdir ${CMAKE_INSTALL_DATADIR}/doc/${package})
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${ZIR_DIST_DIR}/copyright DESTINATION ${docdir} COMPONENT ${component})
  foreach(doc IN LISTS ARGN)
    install(FILES ${PROJECT_SOURCE_DIR}/docs/${doc} DESTINATION ${docdir} COMPONENT ${component})
  endforeach()
  set(PACKAGE ${package})
  set(VERSION ${PROJECT_VERSION}-${ZIR_DEBIAN_RELEASE})
  set(MAINTAINER ${ZIR_PACKAGE_MAINTAINER})
  configure_file(${ZIR_DIST_DIR}/debian/changelog.in ${CMAKE_BINARY_DIR}/dist/${package}/changelog.Debian @ONLY)
  set(changelog ${CMAKE_BINARY_DIR}/dist/${package}/changelog.Debian.gz)
  add_custom_command(OUTPUT ${changelog}
    COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/dist/${package}/changelog.Debian > ${changelog}
    DEPENDS ${CMAKE_BINARY_DIR}/dist/${package}/changelog.Debian VERBATIM)
  add_custom_target(zir_changelog_${component} ALL DEPENDS ${changelog})
  install(FILES ${changelog} DESTINATION ${docdir} COMPONENT ${component})
endfunction()

# Who the packages name as their maintainer (the Maintainer field and the changelog's sign-off).
set(ZIR_PACKAGE_MAINTAINER "Zir Farm Operations <farm-ops@zir-games.net>" CACHE STRING
    "Maintainer of the Debian packages: \"Name <address>\"")
# The Debian revision; 2 since files moved between the packages (see Packaging.cmake).
set(ZIR_DEBIAN_RELEASE 2)

# ---- the management server -------------------------------------------------------------------
if(TARGET castellan)
  zir_install_program(castellan COMPONENT castellan MANUAL "management server of a game server farm")
  zir_install_service(castellan castellan)
  zir_install_docs(castellan operations.md protocol.md database.md security.md architecture.md)
  install(FILES ${ZIR_DIST_DIR}/examples/ZirSetupServerGroup.ini
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zir-castellan/examples COMPONENT castellan)
endif()

# ---- the setup editor's command line, for the management machine --------------------------------
if(TARGET registrar)
  zir_install_program(registrar COMPONENT registrar MANUAL "setup editor of the farm's management database")
  zir_install_docs(registrar operations.md database.md)
endif()

# ---- an operator's desktop ---------------------------------------------------------------------
zir_install_program(steward COMPONENT desktop MANUAL "operator console of a game server farm")
zir_install_program(tallyman COMPONENT desktop MANUAL "binding tool of the farm's server IDs")
# castellan's tray and console window, and registrar's windows.
zir_install_module(zir_desktop_console desktop)
zir_install_module(zir_registrar_windows desktop)
foreach(program steward registrar tallyman)
  if(TARGET ${program})
    zir_install_menu_entry(${program})
  endif()
endforeach()
get_property(ZIR_COMPONENTS_SO_FAR GLOBAL PROPERTY ZIR_INSTALLED_COMPONENTS)
if(desktop IN_LIST ZIR_COMPONENTS_SO_FAR)
  zir_install_docs(desktop operations.md database.md security.md)
endif()

# ---- a game machine: the agent -----------------------------------------------------------------
if(TARGET bailiff)
  zir_install_program(bailiff COMPONENT bailiff MANUAL "agent of a game machine of the farm")
  zir_install_service(bailiff bailiff)
  zir_install_docs(bailiff operations.md protocol.md security.md)
endif()

# ---- the demo game servers ---------------------------------------------------------------------
if(TARGET ZIRGAMESERVER)
  foreach(demo ZIRLOGINSERVER ZIRAUTHSERVER ZIRGAMESERVER ZIRDBAGENTSERVER ZIRUIDSERVER ZIRCHATSERVER)
    zir_install_program(${demo} COMPONENT demo DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/zir/demo)
  endforeach()
  zir_install_docs(demo operations.md)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/Packaging.cmake)
if(ZIR_BUILD_TESTS)
  add_subdirectory(${ZIR_DIST_DIR} ${CMAKE_BINARY_DIR}/dist-test)
endif()
