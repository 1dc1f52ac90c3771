#include "util/checksum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace zarn::util;

namespace {

// The polynomial division one bit at a time: the definition itself.
uint32_t BitwiseCrc32(const unsigned char* p, size_t n, uint32_t crc = 0) {
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

}  // namespace

TEST(Crc32, KnownValues) {
    struct Case { std::string in; uint32_t crc; } cases[] = {
        {"", 0}, {"a", 0xE8B7BE43u}, {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (auto& c : cases) EXPECT_EQ(Crc32(c.in.data(), c.in.size()), c.crc) << c.in;
}

// Every length round the eight-byte steps, at every alignment, whole and
// in two pieces chained: the same as the bit-by-bit definition.
TEST(Crc32, AnyLengthAlignmentAndSplitAgreesWithTheDefinition) {
    unsigned char buf[80];
    for (size_t i = 0; i < sizeof buf; ++i) buf[i] = static_cast<unsigned char>(i * 37 + 11);
    for (size_t off = 0; off < 8; ++off) {
        for (size_t n = 0; off + n <= 64; ++n) {
            uint32_t want = BitwiseCrc32(buf + off, n);
            ASSERT_EQ(Crc32(buf + off, n), want) << "offset " << off << ", length " << n;
            for (size_t cut : {size_t(0), n / 3, n}) {
                ASSERT_EQ(Crc32(buf + off + cut, n - cut, Crc32(buf + off, cut)), want)
                    << "offset " << off << ", length " << n << ", cut at " << cut;
            }
        }
    }
}
