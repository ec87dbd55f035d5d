# Manual pages of the programs in bin/, made at build time from each program's --help and
# --version by help2man and compressed as Debian keeps them (share/man/man1/<program>.1.gz).
# scripts/package checks them with man's own warnings. Without help2man the build goes on without
# them and says so once.
find_program(ZIR_HELP2MAN help2man)
if(NOT ZIR_HELP2MAN)
  message(STATUS "help2man not found: no manual pages (scripts/bootstrap installs it)")
endif()

# zir_man_page(<target> <component> "<summary>")
function(zir_man_page target component summary)
  if(NOT ZIR_HELP2MAN)
    return()
  endif()
  set(dir ${CMAKE_BINARY_DIR}/man)
  set(page ${dir}/${target}.1)
  # help2man runs the program in the build tree; --help and --version need no display or files.
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
            ${ZIR_HELP2MAN} --no-info --no-discard-stderr --section=1 --name=${summary}
            --source=Zir --output=${page} $<TARGET_FILE:${target}>
    COMMAND gzip -9nf ${page}
    DEPENDS ${target}
    WORKING_DIRECTORY ${dir}
    COMMENT "Manual page of ${target}"
    VERBATIM)
  add_custom_target(zir_man_${target} ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()
