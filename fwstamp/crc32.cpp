#include "crc32.h"

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define FWSTAMP_X86 1
#endif

namespace {

using Table = std::array<uint32_t, 256>;

constexpr Table makeTable() {
    Table table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t entry = i;
        for (int step = 0; step < 8; ++step)
            entry = (entry >> 1) ^ ((entry & 1) ? 0xEDB88320u : 0);
        table[i] = entry;
    }
    return table;
}

// slices[k][b] is the register contribution of byte b followed by k zero bytes.
constexpr std::array<Table, 16> makeSlices() {
    std::array<Table, 16> slices{};
    slices[0] = makeTable();
    for (size_t k = 1; k < slices.size(); ++k)
        for (size_t b = 0; b < 256; ++b) {
            uint32_t previous = slices[k - 1][b];
            slices[k][b] = (previous >> 8) ^ slices[0][previous & 0xFF];
        }
    return slices;
}

constexpr std::array<Table, 16> slices = makeSlices();

inline uint32_t loadLittleEndian(const unsigned char *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t crc32Bytewise(uint32_t crc, const unsigned char *data, size_t size) {
    for (size_t i = 0; i < size; ++i)
        crc = crc32_table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

uint32_t crc32Sliced(uint32_t crc, const unsigned char *data, size_t size) {
    for (; size >= 16; data += 16, size -= 16) {
        uint32_t a = loadLittleEndian(data) ^ crc;
        uint32_t b = loadLittleEndian(data + 4);
        uint32_t c = loadLittleEndian(data + 8);
        uint32_t d = loadLittleEndian(data + 12);
        crc = slices[15][a & 0xFF] ^ slices[14][(a >> 8) & 0xFF] ^ slices[13][(a >> 16) & 0xFF] ^
              slices[12][a >> 24] ^ slices[11][b & 0xFF] ^ slices[10][(b >> 8) & 0xFF] ^
              slices[9][(b >> 16) & 0xFF] ^ slices[8][b >> 24] ^ slices[7][c & 0xFF] ^
              slices[6][(c >> 8) & 0xFF] ^ slices[5][(c >> 16) & 0xFF] ^ slices[4][c >> 24] ^
              slices[3][d & 0xFF] ^ slices[2][(d >> 8) & 0xFF] ^ slices[1][(d >> 16) & 0xFF] ^
              slices[0][d >> 24];
    }
    return crc32Bytewise(crc, data, size);
}

#ifdef FWSTAMP_X86

bool cpuHasClmul() {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    return (ecx & bit_PCLMUL) && (edx & bit_SSE2);
}

#define CLMUL_TARGET __attribute__((target("pclmul,sse2")))

CLMUL_TARGET inline __m128i load(const unsigned char *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Moves x ahead by the distance that the constant pair k stands for and adds next.
CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i high = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

// Folding with carry-less multiplication, after Gopal et al., "Fast CRC
// Computation for Generic Polynomials Using PCLMULQDQ Instruction" (Intel,
// 2009). The constants are powers of x modulo the polynomial, bit-reflected:
// k1/k2 fold 512 bits ahead, k3/k4 128 bits, k5 64 bits; p and mu are the
// polynomial and its Barrett quotient. size is a multiple of 16, at least 64.
CLMUL_TARGET uint32_t clmulFold(uint32_t crc, const unsigned char *data, size_t size) {
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);

    __m128i x0 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x1 = load(data + 16);
    __m128i x2 = load(data + 32);
    __m128i x3 = load(data + 48);
    for (data += 64, size -= 64; size >= 64; data += 64, size -= 64) {
        x0 = fold(x0, k1k2, load(data));
        x1 = fold(x1, k1k2, load(data + 16));
        x2 = fold(x2, k1k2, load(data + 32));
        x3 = fold(x3, k1k2, load(data + 48));
    }
    x0 = fold(x0, k3k4, x1);
    x0 = fold(x0, k3k4, x2);
    x0 = fold(x0, k3k4, x3);
    for (; size >= 16; data += 16, size -= 16)
        x0 = fold(x0, k3k4, load(data));

    // 128 bits to 64, then to 32, then Barrett reduction to the register.
    x0 = _mm_xor_si128(_mm_srli_si128(x0, 8), _mm_clmulepi64_si128(x0, k3k4, 0x10));
    x0 = _mm_xor_si128(_mm_srli_si128(x0, 4),
                       _mm_clmulepi64_si128(_mm_and_si128(x0, low32), k5, 0x00));
    __m128i t = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x0, low32), poly, 0x10), low32);
    x0 = _mm_xor_si128(x0, _mm_clmulepi64_si128(t, poly, 0x00));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(x0, 4)));
}

uint32_t crc32Clmul(uint32_t crc, const unsigned char *data, size_t size) {
    if (size < 64)
        return crc32Sliced(crc, data, size);
    size_t folded = size & ~size_t(15);
    return crc32Sliced(clmulFold(crc, data, folded), data + folded, size - folded);
}

#endif

} // namespace

extern constexpr Table crc32_table = slices[0];

Crc32Routine crc32Routine(Crc32Path path) {
    switch (path) {
    case Crc32Path::Bytewise:
        return crc32Bytewise;
    case Crc32Path::Sliced:
        return crc32Sliced;
    case Crc32Path::Clmul:
#ifdef FWSTAMP_X86
        return cpuHasClmul() ? crc32Clmul : nullptr;
#else
        return nullptr;
#endif
    }
    return nullptr;
}

Crc32Routine fastestCrc32() {
    Crc32Routine clmul = crc32Routine(Crc32Path::Clmul);
    return clmul ? clmul : crc32Sliced;
}
