# SPDX-License-Identifier: MIT
# The router: 32-bit ARM, EABI5, little-endian, soft float, ARMv5TE baseline.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
# Thumb code: a router's flash is small and keeperd's cycle is no hot loop.
# ARMv5TE runs it beside the ARM code of the C library (interworking), and
# it makes the daemon about a quarter smaller than ARM code does.
set(CMAKE_C_FLAGS_INIT -mthumb)
set(CMAKE_CXX_FLAGS_INIT -mthumb)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# arm926 has exactly the ARMv5TE instruction set, so qemu traps anything newer.
# The programs start through the ARM loader, named with the cross libraries'
# folder, and not through qemu's -L: -L serves every absolute path that the
# sysroot also has from the sysroot, "/" included, so the trust module's
# walk, which opens "/" and steps into "tmp" from there, found no /tmp.
set(CMAKE_CROSSCOMPILING_EMULATOR
    qemu-arm;-cpu;arm926;/usr/arm-linux-gnueabi/lib/ld-linux.so.3;--library-path;/usr/arm-linux-gnueabi/lib)
