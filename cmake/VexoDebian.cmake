# The Debian packages of the release engineer's tools, made by CPack from
# this build's install components: cmake --build build --target package
# writes them to build/debian-packages (docs/debian-packages.md).
#
#   upgrade-pack       the package tool (component PackageTool), its manual
#                      page and its bash completion
#   upgrade-rehearsal  the rehearsal of a release in a simulated router
#                      (component Rehearsal, cmake/VexoRehearsalPackage.cmake),
#                      made after the armhf builds
set(VEXO_DEB_MAINTAINER "Vexo router firmware team <firmware@vexo.example>" CACHE STRING
  "The Maintainer field of the Debian packages")
set(VEXO_DEB_RELEASE 1 CACHE STRING "The Debian revision of the packages' version")
set(VEXO_DEB_VERSION ${PROJECT_VERSION}-${VEXO_DEB_RELEASE})
# RFC 5322, as the changelog wants it; SOURCE_DATE_EPOCH fixes it for a
# reproducible build.
string(TIMESTAMP VEXO_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

# The copyright and the changelog each Debian package carries in its doc
# folder, the changelog compressed without a time stamp: the package's
# alone, never in a plain install.
function(vexo_deb_docs package component)
  set(VEXO_DEB_PACKAGE ${package})
  set(dir ${CMAKE_BINARY_DIR}/debian-docs/${package})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in ${dir}/changelog.Debian @ONLY)
  add_custom_command(OUTPUT ${dir}/changelog.Debian.gz
    COMMAND ${VEXO_GZIP} -9 -n -c ${dir}/changelog.Debian > ${dir}/changelog.Debian.gz
    DEPENDS ${dir}/changelog.Debian)
  add_custom_target(deb-docs-${package} ALL DEPENDS ${dir}/changelog.Debian.gz)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${dir}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component}
    EXCLUDE_FROM_ALL)
  # The tags lintian gives that do not apply, each with its reason.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/${package}.lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()

vexo_deb_docs(upgrade-pack PackageTool)
if(VEXO_BUILD_TESTS)
  # Its simulated router is built with the test suites.
  include(cmake/VexoRehearsalPackage.cmake)
  set(CPACK_COMPONENTS_ALL PackageTool Rehearsal)
else()
  set(CPACK_COMPONENTS_ALL PackageTool)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexo-upgrader)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VEXO_DEB_MAINTAINER})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/debian-packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VEXO_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VEXO_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries a program links, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_PACKAGETOOL_PACKAGE_NAME upgrade-pack)
set(CPACK_DEBIAN_PACKAGETOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGETOOL_PACKAGE_SUGGESTS bash-completion)
set(CPACK_COMPONENT_PACKAGETOOL_DESCRIPTION
  "build, show, check, sign and unpack router upgrade packages
upgrade-pack makes the upgrade packages of the router's firmware and
checks them with the router's own reader and rules: the size, format,
signature and security counter rules and the installer and database
inner files. It signs packages with Ed25519 keys for routers built with
package keys, and makes those keys.")

include(CPack)
