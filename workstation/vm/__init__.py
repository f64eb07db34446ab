"""The virtual router: the router's ARM programs on Debian's armhf kernel in
qemu-system-arm, with the root on UBIFS on emulated flash."""
