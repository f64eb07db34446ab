# vexo_add_sim_test(NAME SOURCES file... [LIBS lib...] [SIM_OPTIONS opt...]
#                   [TIMEOUT seconds] [PROPERTIES prop value...])
#
# A GoogleTest program whose every test case runs in a fresh simulated router
# of its own: the launcher is the test's emulator, so ctest starts one router
# per case. The source and build trees are visible inside, read-only. The
# simulated router of a cross build runs the target's programs under emulation.
function(vexo_add_sim_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;SIM_OPTIONS;PROPERTIES" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE vexo_simtest ${T_LIBS})
  vexo_warnings(${name})
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "${SIMROUTER};--bind-ro;${PROJECT_SOURCE_DIR};--bind-ro;${PROJECT_BINARY_DIR};${T_SIM_OPTIONS};--")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES LABELS sim TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES})
endfunction()
