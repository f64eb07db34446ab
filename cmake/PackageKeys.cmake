# The public keys whose signatures the router accepts on an upgrade package:
# a PEM file of one or more Ed25519 public keys (UPGRADER_PACKAGE_KEYS),
# checked at build time by package-keys (package-keys/, the key-file reader
# that the package tool uses too) and compiled in. Without a file the router
# checks no signature. A cross build runs a copy of package-keys built for
# the build machine.
include_guard(GLOBAL)
if(CMAKE_CROSSCOMPILING)
  include(ExternalProject)
  set(VEXO_PACKAGE_KEYS_PROGRAM ${PROJECT_BINARY_DIR}/package-keys-host/package-keys)
  ExternalProject_Add(package_keys_host
    SOURCE_DIR ${PROJECT_SOURCE_DIR}/package-keys
    BINARY_DIR ${PROJECT_BINARY_DIR}/package-keys-host
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target package-keys
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${VEXO_PACKAGE_KEYS_PROGRAM}
    INSTALL_COMMAND "")
  set(program_target package_keys_host)
else()
  set(VEXO_PACKAGE_KEYS_PROGRAM $<TARGET_FILE:package-keys>)
  set(program_target package-keys)
endif()
# For every folder that builds a key table or tests the program.
set(VEXO_PACKAGE_KEYS_PROGRAM ${VEXO_PACKAGE_KEYS_PROGRAM} CACHE INTERNAL "package-keys, to run on the build machine")
set(VEXO_PACKAGE_KEYS_PROGRAM_TARGET ${program_target} CACHE INTERNAL "the target that makes it")

# vexo_package_keys_table(<target> <source> <key file or empty>)
# A target that checks the key file and writes the key table to source each
# time it is built, stopping the build with a message naming the file, the
# line and the fault. The source changes only when the keys do, so an
# unchanged file rebuilds nothing.
function(vexo_package_keys_table target source file)
  get_filename_component(directory ${source} DIRECTORY)
  file(MAKE_DIRECTORY ${directory})
  add_custom_target(${target}
    COMMAND ${VEXO_PACKAGE_KEYS_PROGRAM} --source ${source} ${file}
    BYPRODUCTS ${source}
    VERBATIM)
  add_dependencies(${target} ${VEXO_PACKAGE_KEYS_PROGRAM_TARGET})
endfunction()
