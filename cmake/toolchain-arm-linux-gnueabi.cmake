# SPDX-License-Identifier: MIT
# The router: 32-bit ARM, EABI5, little-endian, soft float, ARMv5TE baseline.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# arm926 has exactly the ARMv5TE instruction set, so qemu traps anything newer.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-cpu;arm926;-L;/usr/arm-linux-gnueabi)
