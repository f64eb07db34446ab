# Release builds (MinSizeRel) are what goes into the router's flash: optimised
# for size, unused code and data dropped, symbols stripped when linking.
add_compile_options($<$<CONFIG:MinSizeRel>:-ffunction-sections> $<$<CONFIG:MinSizeRel>:-fdata-sections>)
add_link_options($<$<CONFIG:MinSizeRel>:-Wl,--gc-sections> $<$<CONFIG:MinSizeRel>:-Wl,--strip-all>)

# What the programs install without naming a component is the router image:
#   DESTDIR=<image> cmake --install <dir> --prefix /usr --component Runtime
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME Runtime)

# Flash budgets of the router's programs on the armhf target, stripped.
set(VEXO_SIZE_BUDGETS
  upgrader 262144
  led-flasher 32768)

# `cmake --build <dir> --target sizes` prints each program's stripped size
# against its budget and fails when one is over. Call after the programs'
# folders have been added.
function(vexo_add_size_report)
  set(programs)
  set(depends)
  set(budgets ${VEXO_SIZE_BUDGETS})
  while(budgets)
    list(POP_FRONT budgets program budget)
    if(TARGET ${program})
      list(APPEND programs "${program}=$<TARGET_FILE:${program}>=${budget}")
      list(APPEND depends ${program})
    endif()
  endwhile()
  add_custom_target(sizes
    COMMAND ${CMAKE_COMMAND} -DSTRIP=${CMAKE_STRIP} -DWORK_DIR=${CMAKE_BINARY_DIR}/sizes
            "-DPROGRAMS=${programs}" -P ${PROJECT_SOURCE_DIR}/cmake/VexoSizes.cmake
    DEPENDS ${depends}
    VERBATIM)
endfunction()
