// SPDX-License-Identifier: MIT
// Deterministic image content whose checksums were computed elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline std::string pattern(size_t size) {
    std::string data(size, '\0');
    for (uint64_t i = 0; i < size; ++i)
        data[i] = static_cast<char>(((i * i + 3 * i) >> 3) & 0xFF);
    return data;
}
