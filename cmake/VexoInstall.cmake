# Programs under <prefix>/bin (component Runtime, the router image); the
# library with its headers and a CMake package configuration (component
# Development), so that other tools of the router can use it with
# find_package(VexoUpgrader) and target Vexo::upgrader.
include(CMakePackageConfigHelpers)

# The layers' archives, and the headers of each that other tools include.
install(TARGETS vexo_upgrader vexo_upgrader_cleanup vexo_package_reader vexo_upgrader_utils
  EXPORT VexoUpgraderTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vexo COMPONENT Development)

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/VexoUpgrader)
install(EXPORT VexoUpgraderTargets NAMESPACE Vexo:: DESTINATION ${config_dir}
  COMPONENT Development)
configure_package_config_file(cmake/VexoUpgraderConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/VexoUpgraderConfig.cmake INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/VexoUpgraderConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/VexoUpgraderConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/VexoUpgraderConfigVersion.cmake DESTINATION ${config_dir}
  COMPONENT Development)
