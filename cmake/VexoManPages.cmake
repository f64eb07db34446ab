# Manual pages: written once in scdoc, rendered to roff by the build and
# installed compressed, as Debian's tools expect them.
find_program(VEXO_SCDOC scdoc REQUIRED)
find_program(VEXO_GZIP gzip REQUIRED)

# vexo_man_page(SOURCE COMPONENT [EXCLUDE_FROM_ALL]): SOURCE (NAME.SECTION.scd,
# relative to the current source folder) rendered to <binary dir>/NAME.SECTION,
# and installed gzipped (without its time stamp, so that the package is the
# same at every build) to man/manSECTION as part of COMPONENT (only by an
# install of COMPONENT with EXCLUDE_FROM_ALL).
function(vexo_man_page source component)
  get_filename_component(source ${source} ABSOLUTE)
  get_filename_component(page ${source} NAME_WLE)
  string(REGEX REPLACE "^.*\\." "" section ${page})
  set(roff ${CMAKE_CURRENT_BINARY_DIR}/${page})
  add_custom_command(OUTPUT ${roff} ${roff}.gz
    COMMAND ${VEXO_SCDOC} < ${source} > ${roff}
    COMMAND ${VEXO_GZIP} -9 -n -c ${roff} > ${roff}.gz
    DEPENDS ${source}
    COMMENT "Rendering the manual page ${page}")
  add_custom_target(man-${page} ALL DEPENDS ${roff} ${roff}.gz)
  install(FILES ${roff}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
    COMPONENT ${component} ${ARGN})
endfunction()
