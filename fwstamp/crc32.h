// SPDX-License-Identifier: MIT
// The CRC-32 of the image header: reflected polynomial 0xEDB88320, the
// register passed in and handed back as it is, with no inversion at either end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

extern const std::array<uint32_t, 256> crc32_table;

// Updates the register `crc` with the `count` bytes at `data` and gives the
// new register; the image checksum is crc32(0, image, N). The count is
// signed, as every count of an image is: a count of 0 or less leaves the
// register as it is. The fastest path that this CPU runs does the work.
uint32_t crc32(uint32_t crc, const unsigned char *data, int32_t count);

// Ways of computing the same checksum; they differ only in speed.
enum class Crc32Path {
    Bytewise,  // one table look-up per byte
    Sliced,    // sixteen bytes per step through sixteen tables
    Clmul,     // carry-less multiplication on 128-bit vectors (x86 with PCLMULQDQ)
    WideClmul, // the same on 256-bit vectors (x86 with VPCLMULQDQ and AVX2)
};

using Crc32Routine = uint32_t (*)(uint32_t crc, const unsigned char *data, size_t size);

// The routine of a path, or nullptr when this build or this CPU lacks it.
Crc32Routine crc32Routine(Crc32Path path);

// The fastest routine that this CPU runs.
Crc32Routine fastestCrc32();
