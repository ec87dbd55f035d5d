# What `cmake --install` puts where, and the Debian packages CPack makes of it (scripts/package).
#
# Three packages, one per kind of machine of a farm:
#   zir-castellan  the management server: castellan and castellan.service
#   zir-bailiff    a game machine: the agent bailiff, bailiff.service and the demo game servers
#   zir-desktop    an operator's desktop: steward, registrar, tallyman, their menu entries and icons
# Programs that people run go to bin/; the demo game servers, which only the agent starts, to
# libexec/zir/demo/. Each package carries the documentation in share/doc/<package>/.
#
# A program is installed once its target exists, so programs join the packages as their
# directories are added; zir_install_program() may also be called from a program's own CMakeLists.
include(GNUInstallDirs)

set(ZIR_PACKAGE_castellan zir-castellan)
set(ZIR_PACKAGE_bailiff zir-bailiff)
set(ZIR_PACKAGE_desktop zir-desktop)
set(ZIR_DIST_DIR ${PROJECT_SOURCE_DIR}/dist)

# zir_install_program(<target> COMPONENT <castellan|bailiff|desktop> [DESTINATION dir])
function(zir_install_program target)
  cmake_parse_arguments(ARG "" "COMPONENT;DESTINATION" "" ${ARGN})
  if(NOT TARGET ${target})
    return()
  endif()
  if(NOT ARG_DESTINATION)
    set(ARG_DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${ARG_DESTINATION} COMPONENT ${ARG_COMPONENT})
  set_property(GLOBAL APPEND PROPERTY ZIR_INSTALLED_COMPONENTS ${ARG_COMPONENT})
endfunction()

# A desktop program: the program, its menu entry and its icon (scalable and 48x48).
function(zir_install_desktop_program target)
  if(NOT TARGET ${target})
    return()
  endif()
  zir_install_program(${target} COMPONENT desktop)
  install(FILES ${ZIR_DIST_DIR}/applications/zir-${target}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT desktop)
  install(FILES ${ZIR_DIST_DIR}/icons/zir-${target}.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT desktop)
  install(FILES ${ZIR_DIST_DIR}/icons/48x48/zir-${target}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48/apps COMPONENT desktop)
endfunction()

# A service unit, with the programs' installed directory filled in.
function(zir_install_unit name component)
  set(ZIR_INSTALL_FULL_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
  configure_file(${ZIR_DIST_DIR}/systemd/${name}.in ${CMAKE_BINARY_DIR}/dist/${name} @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/dist/${name} DESTINATION lib/systemd/system COMPONENT ${component})
endfunction()

# Documentation of one package: the README and the given docs/ files.
function(zir_install_docs component)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${ZIR_DIST_DIR}/copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${ZIR_PACKAGE_${component}} COMPONENT ${component})
  foreach(doc IN LISTS ARGN)
    install(FILES ${PROJECT_SOURCE_DIR}/docs/${doc}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${ZIR_PACKAGE_${component}} COMPONENT ${component})
  endforeach()
endfunction()

# ---- the management server -------------------------------------------------------------------
if(TARGET castellan)
  zir_install_program(castellan COMPONENT castellan)
  # The tray and console window, loaded only when a desktop is asked for; castellan looks for it
  # at ../lib/zir/ beside its own directory (a fixed path, whatever the library directory).
  if(TARGET zir_desktop_console)
    install(TARGETS zir_desktop_console LIBRARY DESTINATION lib/zir COMPONENT castellan)
  endif()
  zir_install_unit(castellan.service castellan)
  zir_install_docs(castellan operations.md protocol.md database.md security.md architecture.md)
endif()

# ---- a game machine: the agent and the demo game servers ---------------------------------------
if(TARGET bailiff)
  zir_install_program(bailiff COMPONENT bailiff)
  foreach(demo ZIRLOGINSERVER ZIRAUTHSERVER ZIRGAMESERVER ZIRDBAGENTSERVER ZIRUIDSERVER ZIRCHATSERVER)
    zir_install_program(${demo} COMPONENT bailiff DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/zir/demo)
  endforeach()
  zir_install_unit(bailiff.service bailiff)
  zir_install_docs(bailiff operations.md protocol.md security.md)
endif()

# ---- an operator's desktop ---------------------------------------------------------------------
foreach(program steward registrar tallyman)
  zir_install_desktop_program(${program})
endforeach()
if(TARGET steward OR TARGET registrar OR TARGET tallyman)
  zir_install_docs(desktop operations.md database.md security.md)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/Packaging.cmake)
if(ZIR_BUILD_TESTS)
  add_subdirectory(${ZIR_DIST_DIR} ${CMAKE_BINARY_DIR}/dist-test)
endif()
