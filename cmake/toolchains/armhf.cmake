# The router's target: 32-bit ARM with hardware floating point, built with
# Debian's cross toolchain against the armhf multiarch libraries that
# setup/install-deps installs:
#   cmake -S . -B build-armhf -G Ninja --toolchain cmake/toolchains/armhf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# pkg-config (which FindOpenSSL asks first) must describe the target's
# libraries, not this machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)

# Target programs run on this machine under user-mode emulation; the tests run
# them inside the simulated router for this architecture.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm-static)
set(VEXO_SIM_ARCH armhf)
# For tests that build against an install of this build.
set(VEXO_TOOLCHAIN_FILE ${CMAKE_CURRENT_LIST_FILE})

# GCC notes on every std::vector of class type that its parameter passing
# changed in GCC 7.1; nothing here links code built before that.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
