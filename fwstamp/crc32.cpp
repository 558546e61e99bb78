// SPDX-License-Identifier: MIT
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

// VPCLMULQDQ on 256-bit vectors needs AVX2 and an operating system that
// saves the upper halves of the vector registers.
bool cpuHasWideClmul() {
    unsigned eax, ebx, ecx, edx;
    if (!cpuHasClmul() || !__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_AVX) ||
        !(ecx & bit_OSXSAVE))
        return false;
    unsigned xcr0, xcr0_high;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
    if ((xcr0 & 6) != 6 || !__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        return false;
    return (ebx & bit_AVX2) && (ecx & bit_VPCLMULQDQ);
}

// Folding with carry-less multiplication, after Gopal et al., "Fast CRC
// Computation for Generic Polynomials Using PCLMULQDQ Instruction" (Intel,
// 2009). A constant pair holds x^(d+32) and x^(d-32) modulo the polynomial,
// bit-reflected, and moves a 128-bit lane d bits ahead. Eight lanes, 1024 bits
// apart, keep enough multiplications in flight to hide their latency.
constexpr long long kAhead1024[2] = {0x01e88ef372, 0x014a7fe880};
constexpr long long kAhead128[2] = {0x01751997d0, 0x00ccaa009e};
// Moves 64 bits to 32.
constexpr long long kAhead64 = 0x0163cd6124;
// The polynomial and its Barrett quotient.
constexpr long long kPolyMu[2] = {0x01db710641, 0x01f7011641};
constexpr int kLanes = 8;

#define CLMUL_TARGET __attribute__((target("pclmul,sse2")))
#define WIDE_CLMUL_TARGET __attribute__((target("avx2,vpclmulqdq,pclmul")))

CLMUL_TARGET inline __m128i load(const unsigned char *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Moves x ahead by the distance that k stands for and adds next.
CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i high = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

// Folds the eight lanes into one, then the remaining 16-byte blocks, and
// reduces the result to the register. size is a multiple of 16.
CLMUL_TARGET uint32_t finish(const __m128i (&lane)[kLanes], const unsigned char *data,
                             size_t size) {
    const __m128i ahead128 = _mm_set_epi64x(kAhead128[1], kAhead128[0]);
    const __m128i ahead64 = _mm_set_epi64x(0, kAhead64);
    const __m128i poly = _mm_set_epi64x(kPolyMu[1], kPolyMu[0]);
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);

    __m128i x = lane[0];
    for (int i = 1; i < kLanes; ++i)
        x = fold(x, ahead128, lane[i]);
    for (; size >= 16; data += 16, size -= 16)
        x = fold(x, ahead128, load(data));

    x = _mm_xor_si128(_mm_srli_si128(x, 8), _mm_clmulepi64_si128(x, ahead128, 0x10));
    x = _mm_xor_si128(_mm_srli_si128(x, 4),
                      _mm_clmulepi64_si128(_mm_and_si128(x, low32), ahead64, 0x00));
    __m128i t = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), poly, 0x10), low32);
    x = _mm_xor_si128(x, _mm_clmulepi64_si128(t, poly, 0x00));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(x, 4)));
}

// size is a multiple of 16, at least 16 * kLanes.
CLMUL_TARGET uint32_t clmulFold(uint32_t crc, const unsigned char *data, size_t size) {
    const __m128i ahead1024 = _mm_set_epi64x(kAhead1024[1], kAhead1024[0]);
    __m128i lane[kLanes];
    for (int i = 0; i < kLanes; ++i)
        lane[i] = load(data + 16 * i);
    lane[0] = _mm_xor_si128(lane[0], _mm_cvtsi32_si128(static_cast<int>(crc)));
    for (data += 16 * kLanes, size -= 16 * kLanes; size >= 16 * kLanes;
         data += 16 * kLanes, size -= 16 * kLanes)
        for (int i = 0; i < kLanes; ++i)
            lane[i] = fold(lane[i], ahead1024, load(data + 16 * i));
    return finish(lane, data, size);
}

WIDE_CLMUL_TARGET inline __m256i load256(const unsigned char *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// The same eight lanes, two to a 256-bit register.
WIDE_CLMUL_TARGET uint32_t wideClmulFold(uint32_t crc, const unsigned char *data, size_t size) {
    constexpr int kPairs = kLanes / 2;
    const __m256i ahead1024 =
        _mm256_set_epi64x(kAhead1024[1], kAhead1024[0], kAhead1024[1], kAhead1024[0]);
    __m256i pair[kPairs];
    for (int i = 0; i < kPairs; ++i)
        pair[i] = load256(data + 32 * i);
    pair[0] =
        _mm256_xor_si256(pair[0], _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(crc))));
    for (data += 16 * kLanes, size -= 16 * kLanes; size >= 16 * kLanes;
         data += 16 * kLanes, size -= 16 * kLanes)
        for (int i = 0; i < kPairs; ++i) {
            __m256i low = _mm256_clmulepi64_epi128(pair[i], ahead1024, 0x00);
            __m256i high = _mm256_clmulepi64_epi128(pair[i], ahead1024, 0x11);
            pair[i] = _mm256_xor_si256(_mm256_xor_si256(low, high), load256(data + 32 * i));
        }
    __m128i lane[kLanes];
    for (int i = 0; i < kPairs; ++i) {
        lane[2 * i] = _mm256_castsi256_si128(pair[i]);
        lane[2 * i + 1] = _mm256_extracti128_si256(pair[i], 1);
    }
    return finish(lane, data, size);
}

// The folds start with eight full lanes; shorter data, and the tail that does
// not fill 16 bytes, go through the tables.
template <uint32_t (*fold)(uint32_t, const unsigned char *, size_t)>
uint32_t foldThenTables(uint32_t crc, const unsigned char *data, size_t size) {
    if (size < 16 * kLanes)
        return crc32Sliced(crc, data, size);
    size_t folded = size & ~size_t(15);
    return crc32Sliced(fold(crc, data, folded), data + folded, size - folded);
}

constexpr Crc32Routine crc32Clmul = foldThenTables<clmulFold>;
constexpr Crc32Routine crc32WideClmul = foldThenTables<wideClmulFold>;

#endif

} // namespace

extern constexpr Table crc32_table = slices[0];

Crc32Routine crc32Routine(Crc32Path path) {
    switch (path) {
    case Crc32Path::Bytewise:
        return crc32Bytewise;
    case Crc32Path::Sliced:
        return crc32Sliced;
#ifdef FWSTAMP_X86
    case Crc32Path::Clmul:
        return cpuHasClmul() ? crc32Clmul : nullptr;
    case Crc32Path::WideClmul:
        return cpuHasWideClmul() ? crc32WideClmul : nullptr;
#else
    case Crc32Path::Clmul:
    case Crc32Path::WideClmul:
        return nullptr;
#endif
    }
    return nullptr;
}

Crc32Routine fastestCrc32() {
    for (Crc32Path path : {Crc32Path::WideClmul, Crc32Path::Clmul})
        if (Crc32Routine routine = crc32Routine(path))
            return routine;
    return crc32Sliced;
}

namespace {

// Chosen on the first call. A plain pointer rather than a guarded static,
// which would need the C++ runtime library; the tools have one thread.
Crc32Routine chosen;

} // namespace

uint32_t crc32(uint32_t crc, const unsigned char *data, int32_t count) {
    if (count <= 0)
        return crc;
    if (chosen == nullptr)
        chosen = fastestCrc32();
    return chosen(crc, data, static_cast<size_t>(count));
}
