// SPDX-License-Identifier: MIT
#include "crc32.h"
#include "pattern.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

uint32_t run(Crc32Routine routine, uint32_t crc, const std::string &data) {
    return routine(crc, reinterpret_cast<const unsigned char *>(data.data()), data.size());
}

struct CheckValue {
    const char *name;
    std::string data;
    uint32_t crc;
};

// Register from 0, no inversion. The values of the longer patterns come from
// another implementation: the common CRC-32 started at 0xFFFFFFFF, inverted.
const CheckValue kCheckValues[] = {
    {"Empty", "", 0x00000000},
    {"Abc", "abc", 0xca6598d0},
    {"Digits", "123456789", 0x2dfd2d88},
    {"LeadingZeros", "fw128", 0x00417980},
    {"Pattern1000", pattern(1000), 0x051ba805},
    {"Pattern100003", pattern(100003), 0x18751621},
};

TEST(Crc32Table, IsTheReflectedPolynomialTable) {
    // The table is linear in its index, so the entries of the single bits
    // fix every other entry.
    const uint32_t single_bits[8] = {0x77073096, 0xee0e612c, 0x076dc419, 0x0edb8832,
                                     0x1db71064, 0x3b6e20c8, 0x76dc4190, 0xedb88320};
    EXPECT_EQ(crc32_table[0], 0u);
    for (int bit = 0; bit < 8; ++bit)
        EXPECT_EQ(crc32_table[1u << bit], single_bits[bit]) << "entry " << (1 << bit);
    for (unsigned a = 0; a < 256; ++a)
        for (unsigned b = 0; b < 256; ++b)
            ASSERT_EQ(crc32_table[a ^ b], crc32_table[a] ^ crc32_table[b]) << a << " ^ " << b;
    EXPECT_EQ(crc32_table[255], 0x2d02ef8du);
}

class Crc32PathTest : public ::testing::TestWithParam<Crc32Path> {
  protected:
    void SetUp() override {
        routine = crc32Routine(GetParam());
        if (routine == nullptr)
            GTEST_SKIP() << "this build or CPU lacks the instructions of this path "
                         << "(Clmul: PCLMULQDQ; WideClmul: VPCLMULQDQ with AVX2)";
    }
    Crc32Routine routine = nullptr;
};

std::string pathName(const ::testing::TestParamInfo<Crc32Path> &info) {
    switch (info.param) {
    case Crc32Path::Bytewise:
        return "Bytewise";
    case Crc32Path::Sliced:
        return "Sliced";
    case Crc32Path::Clmul:
        return "Clmul";
    case Crc32Path::WideClmul:
        return "WideClmul";
    }
    return "Unknown";
}

TEST_P(Crc32PathTest, GivesTheCheckValues) {
    for (const CheckValue &c : kCheckValues) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(routine, 0, c.data), c.crc);
    }
}

// Continuing from a register is the same as one pass over the whole data.
TEST_P(Crc32PathTest, ContinuesFromTheRegisterItIsGiven) {
    const std::string data = pattern(100003);
    for (size_t split : {size_t(0), size_t(1), size_t(63), size_t(64), size_t(4099), data.size()}) {
        SCOPED_TRACE(split);
        uint32_t first = run(routine, 0, data.substr(0, split));
        EXPECT_EQ(run(routine, first, data.substr(split)), 0x18751621u);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, Crc32PathTest,
                         ::testing::Values(Crc32Path::Bytewise, Crc32Path::Sliced, Crc32Path::Clmul,
                                           Crc32Path::WideClmul),
                         pathName);

// The fast paths change strategy at 16 and 128 bytes and read unaligned data,
// so they are held against the byte-by-byte definition at every length
// around those edges and at every alignment.
class FastCrc32PathTest : public Crc32PathTest {};

TEST_P(FastCrc32PathTest, AgreesWithBytewiseAtEveryLengthAndAlignment) {
    Crc32Routine bytewise = crc32Routine(Crc32Path::Bytewise);
    std::mt19937 random(20240611);
    std::vector<unsigned char> buffer(70000);
    for (unsigned char &byte : buffer)
        byte = static_cast<unsigned char>(random());

    std::vector<size_t> lengths;
    for (size_t length = 0; length <= 300; ++length)
        lengths.push_back(length);
    for (size_t length : {1023, 1024, 1025, 4096 + 13, 65536 + 7})
        lengths.push_back(length);
    for (uint32_t start : {0u, 0xffffffffu, 0x9e3779b9u})
        for (size_t offset = 0; offset < 16; ++offset)
            for (size_t length : lengths) {
                const unsigned char *data = buffer.data() + offset;
                ASSERT_EQ(routine(start, data, length), bytewise(start, data, length))
                    << "register " << start << ", offset " << offset << ", length " << length;
            }
}

INSTANTIATE_TEST_SUITE_P(Paths, FastCrc32PathTest,
                         ::testing::Values(Crc32Path::Sliced, Crc32Path::Clmul,
                                           Crc32Path::WideClmul),
                         pathName);

// crc32(register, data, count) as the tools call it: the check values from
// a register of 0, a register carried from one call to the next, and a count
// of 0 or less, which leaves the register as it is and reads nothing.
TEST(Crc32Call, TakesASignedCountAndGivesTheRegister) {
    struct Case {
        const char *what;
        uint32_t start;
        std::string data;
        int32_t count;
        uint32_t crc;
    };
    const std::string digits = "123456789";
    const Case cases[] = {
        {"empty", 0, "", 0, 0x00000000},
        {"abc", 0, "abc", 3, 0xca6598d0},
        {"digits", 0, digits, 9, 0x2dfd2d88},
        {"the first 4 of the digits", 0, digits, 4,
         run(crc32Routine(Crc32Path::Bytewise), 0, "1234")},
        {"digits after 1234", run(crc32Routine(Crc32Path::Bytewise), 0, "1234"), "56789", 5,
         0x2dfd2d88},
        {"pattern of 100003", 0, pattern(100003), 100003, 0x18751621},
        {"count 0", 0x12345678, digits, 0, 0x12345678},
        {"count -1", 0x12345678, digits, -1, 0x12345678},
        {"count INT32_MIN", 0xcafef00d, digits, INT32_MIN, 0xcafef00d},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Data that a negative count would read past is never touched.
        const unsigned char *data =
            c.count > 0 ? reinterpret_cast<const unsigned char *>(c.data.data()) : nullptr;
        EXPECT_EQ(crc32(c.start, data, c.count), c.crc);
    }
}

TEST(Crc32Fastest, TakesTheWidestCarryLessMultiplyTheCpuHas) {
    Crc32Routine wide = crc32Routine(Crc32Path::WideClmul);
    Crc32Routine narrow = crc32Routine(Crc32Path::Clmul);
    Crc32Routine expected = wide ? wide : narrow ? narrow : crc32Routine(Crc32Path::Sliced);
    EXPECT_EQ(fastestCrc32(), expected);
}

} // namespace
