# vexo_add_sim_test(NAME SOURCES file... [LIBS lib...] [SIM_OPTIONS opt...])
#
# A GoogleTest program whose every test case runs in a fresh simulated router
# of its own: the launcher is the test's emulator, so ctest starts one router
# per case. The source and build trees are visible inside, read-only. In a
# cross build the router runs the target's programs under emulation.

# Options that every simulated router of this build is started with.
set(VEXO_SIM_ARCH_OPTIONS)
if(CMAKE_CROSSCOMPILING)
  if(NOT VEXO_SIM_ARCH)
    message(FATAL_ERROR "the toolchain file must name the simulated router's VEXO_SIM_ARCH")
  endif()
  set(VEXO_SIM_ARCH_OPTIONS --arch ${VEXO_SIM_ARCH})
endif()

function(vexo_add_sim_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;SIM_OPTIONS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE vexo_simtest ${T_LIBS})
  vexo_warnings(${name})
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "${SIMROUTER};${VEXO_SIM_ARCH_OPTIONS};--bind-ro;${PROJECT_SOURCE_DIR};--bind-ro;${PROJECT_BINARY_DIR};${T_SIM_OPTIONS};--")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES LABELS sim TIMEOUT 120)
endfunction()
