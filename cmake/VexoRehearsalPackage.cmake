# The rehearsal's Debian package, upgrade-rehearsal (component Rehearsal):
# the command, its scripts and, under /usr/lib/upgrade-rehearsal, the builds
# it runs, laid out as in the source tree so that the same scripts find them:
#   build/                this machine's upgrader, led-flasher and simulated
#                         router, for the sample router (this build)
#   build-armhf/simrouter the simulated router of ARM routers (the armhf build)
#   build-armhf-release/  the router's armhf release programs
# The armhf builds are the presets' folders (setup/build-armhf and
# setup/release-armhf make them); the package is made after both.
set(VEXO_ARMHF_BUILD_DIR ${PROJECT_SOURCE_DIR}/build-armhf CACHE PATH
  "The armhf build whose simulated router the rehearsal package carries")
set(VEXO_ARMHF_RELEASE_BUILD_DIR ${PROJECT_SOURCE_DIR}/build-armhf-release CACHE PATH
  "The armhf release build whose programs the rehearsal package carries")
set(lib ${CMAKE_INSTALL_LIBDIR}/upgrade-rehearsal)
# Every rule is EXCLUDE_FROM_ALL: only the package (or --component Rehearsal)
# installs the component, so that a plain install needs no armhf build.
set(component Rehearsal)

install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/upgrade-rehearsal
  DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component} EXCLUDE_FROM_ALL)
vexo_man_page(${PROJECT_SOURCE_DIR}/packaging/upgrade-rehearsal.1.scd ${component}
  EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/upgrade-rehearsal.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME upgrade-rehearsal
  COMPONENT ${component} EXCLUDE_FROM_ALL)
vexo_deb_docs(upgrade-rehearsal ${component})

# The scripts: the workstation package (the rehearsal, the simulated
# router's stages and the crash-state explorer, with the report's JSON
# Schema and the explorer's recording script).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/workstation DESTINATION ${lib}
  COMPONENT ${component} EXCLUDE_FROM_ALL
  FILES_MATCHING PATTERN "*.py" PATTERN "report.schema.json" PATTERN __pycache__ EXCLUDE)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/workstation/explorer/strace-run
  DESTINATION ${lib}/workstation/explorer COMPONENT ${component} EXCLUDE_FROM_ALL)
# Each simulated router's launcher: the build's names its source tree, the
# package's finds the workstation package beside its folder.
set(launcher ${PROJECT_SOURCE_DIR}/packaging/simrouter)

# This build's parts, as the sample router runs them; upgrade-pack is the
# package's of that name.
install(TARGETS upgrader RUNTIME DESTINATION ${lib}/build/upgrader
  COMPONENT ${component} EXCLUDE_FROM_ALL)
install(FILES ${VEXO_CONFIGURED_ORIGIN_BUILDS} DESTINATION ${lib}/build/upgrader/utils
  COMPONENT ${component} EXCLUDE_FROM_ALL)
install(TARGETS led-flasher RUNTIME DESTINATION ${lib}/build/led-flasher
  COMPONENT ${component} EXCLUDE_FROM_ALL)
install(TARGETS sim-init standin journal-wrapper as-local-user watchdog-feeder sim-i2c sim-leds
  sim-faketime sim-system
  RUNTIME DESTINATION ${lib}/build/simrouter COMPONENT ${component} EXCLUDE_FROM_ALL
  LIBRARY DESTINATION ${lib}/build/simrouter COMPONENT ${component} EXCLUDE_FROM_ALL)
install(PROGRAMS ${launcher} DESTINATION ${lib}/build/simrouter
  COMPONENT ${component} EXCLUDE_FROM_ALL)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/rehearsal-links)
file(CREATE_LINK ../../../../bin/upgrade-pack ${CMAKE_BINARY_DIR}/rehearsal-links/upgrade-pack
  SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/rehearsal-links/upgrade-pack DESTINATION ${lib}/build/upgrade-pack
  COMPONENT ${component} EXCLUDE_FROM_ALL)

# The armhf builds' parts, taken from their folders.
install(PROGRAMS ${VEXO_ARMHF_RELEASE_BUILD_DIR}/upgrader/upgrader
  DESTINATION ${lib}/build-armhf-release/upgrader COMPONENT ${component} EXCLUDE_FROM_ALL)
install(FILES ${VEXO_ARMHF_RELEASE_BUILD_DIR}/upgrader/utils/origin-builds.txt
  DESTINATION ${lib}/build-armhf-release/upgrader/utils COMPONENT ${component} EXCLUDE_FROM_ALL)
install(PROGRAMS ${VEXO_ARMHF_RELEASE_BUILD_DIR}/led-flasher/led-flasher
  DESTINATION ${lib}/build-armhf-release/led-flasher COMPONENT ${component} EXCLUDE_FROM_ALL)
set(armhf_sim ${VEXO_ARMHF_BUILD_DIR}/simrouter)
install(PROGRAMS ${launcher} ${armhf_sim}/sim-init ${armhf_sim}/standin
  ${armhf_sim}/journal-wrapper ${armhf_sim}/as-local-user ${armhf_sim}/arm-start
  ${armhf_sim}/watchdog-feeder
  DESTINATION ${lib}/build-armhf/simrouter COMPONENT ${component} EXCLUDE_FROM_ALL)
# libsim-cut.so for the virtual router's cut campaign (--vm --power-cuts).
install(FILES ${armhf_sim}/arch ${armhf_sim}/libsim-i2c.so ${armhf_sim}/libsim-leds.so
  ${armhf_sim}/libsim-faketime.so ${armhf_sim}/libsim-system.so ${armhf_sim}/libsim-cut.so
  DESTINATION ${lib}/build-armhf/simrouter COMPONENT ${component} EXCLUDE_FROM_ALL)
install(FILES ${armhf_sim}/armhf/libsim-i2c.so ${armhf_sim}/armhf/libsim-leds.so
  ${armhf_sim}/armhf/libsim-faketime.so ${armhf_sim}/armhf/libsim-system.so
  ${armhf_sim}/armhf/libsim-cut.so
  DESTINATION ${lib}/build-armhf/simrouter/armhf COMPONENT ${component} EXCLUDE_FROM_ALL)
# The virtual router (--vm): the simulator's static programs of the target,
# which it runs in place of this machine's; the kernel, its initramfs (with
# the block2mtd module built for it) and busybox, from the armhf build's
# vrouter folder; the guest's scripts, beside the workstation package as in
# the source tree.
install(PROGRAMS ${armhf_sim}/armhf/sim-init ${armhf_sim}/armhf/standin
  ${armhf_sim}/armhf/journal-wrapper ${armhf_sim}/armhf/as-local-user
  DESTINATION ${lib}/build-armhf/simrouter/armhf COMPONENT ${component} EXCLUDE_FROM_ALL)
set(armhf_vrouter ${VEXO_ARMHF_BUILD_DIR}/vrouter)
install(FILES ${armhf_vrouter}/vmlinuz ${armhf_vrouter}/initrd.img
  DESTINATION ${lib}/build-armhf/vrouter COMPONENT ${component} EXCLUDE_FROM_ALL)
install(PROGRAMS ${armhf_vrouter}/busybox
  DESTINATION ${lib}/build-armhf/vrouter COMPONENT ${component} EXCLUDE_FROM_ALL)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/vrouter/start ${PROJECT_SOURCE_DIR}/vrouter/finish
  ${PROJECT_SOURCE_DIR}/vrouter/flash-cut
  DESTINATION ${lib}/vrouter COMPONENT ${component} EXCLUDE_FROM_ALL)
# The armhf build keeps the debugging data of its parts: the package's
# copies are stripped, the ARM ones with the cross toolchain's strip.
find_program(VEXO_ARM_STRIP arm-linux-gnueabihf-strip REQUIRED)
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    set(at \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${lib}/build-armhf/simrouter\")
    execute_process(COMMAND ${VEXO_ARM_STRIP} --strip-unneeded \${at}/watchdog-feeder
      \${at}/armhf/libsim-i2c.so \${at}/armhf/libsim-leds.so \${at}/armhf/libsim-faketime.so
      \${at}/armhf/libsim-system.so \${at}/armhf/libsim-cut.so \${at}/armhf/sim-init
      \${at}/armhf/standin \${at}/armhf/journal-wrapper \${at}/armhf/as-local-user
      COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND ${CMAKE_STRIP} --strip-unneeded \${at}/libsim-i2c.so
      \${at}/libsim-leds.so \${at}/libsim-faketime.so \${at}/libsim-system.so
      \${at}/libsim-cut.so COMMAND_ERROR_IS_FATAL ANY)
  endif()" COMPONENT ${component} EXCLUDE_FROM_ALL)

set(CPACK_DEBIAN_REHEARSAL_PACKAGE_NAME upgrade-rehearsal)
set(CPACK_DEBIAN_REHEARSAL_PACKAGE_SECTION utils)
# dpkg-shlibdeps reads this machine's programs only, not the router's ARM
# ones, nor what the scripts start: the dependencies are named here. The
# simulated router: bubblewrap, libfaketime, dash and the shell tools,
# e2fsprogs for /home on ext4; ARM routers: the emulator, the armhf
# libfaketime, and the armhf libraries supplied to an image that lacks them;
# xz-utils for an image archive; the virtual router: the system emulator and
# mtd-utils (mkfs.ubifs and ubinize make its flash).
set(CPACK_DEBIAN_REHEARSAL_PACKAGE_SHLIBDEPS OFF)
# (The shell tools of coreutils, tar and util-linux are Debian's essential
# packages, on every machine.)
string(JOIN ", " CPACK_DEBIAN_REHEARSAL_PACKAGE_DEPENDS
  "upgrade-pack (= ${VEXO_DEB_VERSION})" "python3 (>= 3.9)" "libc6 (>= 2.34)" "libssl3"
  "libstdc++6" "libgcc-s1" "bubblewrap" "libfaketime" "dash" "procps" "e2fsprogs" "xz-utils"
  "tzdata" "qemu-user-static" "libfaketime:armhf" "libstdc++6:armhf" "libgcc-s1:armhf"
  "libssl3:armhf" "qemu-system-arm" "mtd-utils")
# The power-cut exploration records the run with strace.
set(CPACK_DEBIAN_REHEARSAL_PACKAGE_RECOMMENDS "strace, bash-completion")
set(CPACK_COMPONENT_REHEARSAL_DESCRIPTION
  "rehearse a router's firmware upgrade in a simulated router
upgrade-rehearsal runs the router's real upgrader and led-flasher in a
throwaway simulated router, in private namespaces of the workstation,
until the simulated watchdog resets it, and reports what the upgrade did.
With --root it rehearses a release's package on a copy of a field
router's root filesystem, with the router's armhf release programs under
emulation and the package's own installer. With --vm the router is an
ARM virtual machine instead: Debian's armhf kernel in qemu-system-arm, the
router's root on UBIFS on emulated flash.")
