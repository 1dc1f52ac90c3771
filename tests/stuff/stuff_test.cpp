// Packing of archive records: the packed bytes, the room rule and the way
// back.
#include "link/stuff.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace zarn::link;

namespace {

using Bytes = std::string;

// consumed counts input bytes, not packed ones, and is below the input's size when the room runs
// out.
struct Packed {
    Bytes text;
    int consumed;
};

Packed Pack(const Bytes& in, int room = 255, int compress = 1) {
    // The extra byte is for the terminator, which room does not include. The 0x7E filling means a
    // terminator found later was really written by Stuff.
    std::vector<char> out(room + 1, '\x7E');
    tx_stuff_status.restart = 1;
    // On this side len_buffer is the length of the input, held in 16 bits; in Unpack it is the
    // room for the output.
    tx_stuff_status.len_buffer = static_cast<uint16_t>(in.size());
    tx_stuff_status.compress_termi = static_cast<uint16_t>(compress);
    int n = Stuff(out.data(), in.data(), room);
    EXPECT_EQ(n, tx_stuff_status.numchar_stuff);
    // Reading up to the first zero is enough, because packed text never contains 0x00: that byte
    // goes out as 0x10 0x20.
    Bytes text(out.data());
    EXPECT_EQ(tx_stuff_status.pointprec, out.data() + text.size());
    EXPECT_LE(text.size(), static_cast<size_t>(room));
    return {text, n};
}

Bytes Unpack(const Bytes& packed, int room = 2650) {
    std::vector<char> out(room + 1, '\x7E');
    rx_stuff_status.restart = 1;
    rx_stuff_status.len_buffer = static_cast<uint16_t>(room);
    // UnStuff gets no input length, so the packed text must end in a zero, which c_str() supplies.
    int n = UnStuff(out.data(), packed.c_str());
    EXPECT_EQ(n, rx_stuff_status.numchar_stuff);
    EXPECT_EQ(out[n], '\0');
    return Bytes(out.data(), n);
}

// Takes numbers, so zeros and bytes above 0x7F can be listed without an escape swallowing the
// character after it.
Bytes B(std::initializer_list<int> v) {
    Bytes s;
    for (int c : v) s.push_back(static_cast<char>(c));
    return s;
}

struct PackCase {
    const char* what;
    Bytes in;
    int compress;
    Bytes packed;
};

// Bytes 0x20 to 0x7F go out as they are; others become a prefix and a shifted byte. 0x00 to 0x1F
// take 0x10 and add 0x20, 0x80 to 0x9F take 0x14 and subtract 0x60, 0xA0 and up take 0x12 and
// subtract 0x80. So 0x01 gives 10 21, 0x85 gives 14 25 and 0xE9 gives 12 69.
TEST(Stuff, PacksEachKindOfByte) {
    // A count byte tells how many more times the last byte comes, at most 0x0C at once: 30 times
    // "x" is 78 0C 0C 05, or 1 + 12 + 12 + 5. With compression on, 0x17 replaces "@\r\n", and a
    // count after it repeats the LF.
    const PackCase cases[] = {
        {"worked example", B({0x41, 0x41, 0x41, 0x41, 0x42, 0x01, 0x01, 0x01, 0xE9, 0x85, 0x20}), 1,
         B({0x41, 0x03, 0x42, 0x10, 0x21, 0x02, 0x12, 0x69, 0x14, 0x25, 0x20})},
        {"record ending in a run", Bytes(30, 'x') + "@\r\nEND", 1,
         B({0x78, 0x0C, 0x0C, 0x05, 0x17, 0x45, 0x4E, 0x44})},
        {"a repeat of one is not counted", "AA", 1, "AA"},
        {"a repeat of two is", "AAA", 1, B({0x41, 0x02})},
        {"high bytes are never counted", Bytes(5, '\xE9'), 1, B({0x12, 0x69, 0x12, 0x69, 0x12, 0x69, 0x12, 0x69, 0x12, 0x69})},
        {"range limits", B({0x00, 0x1F, 0x7F, 0x80, 0x9F, 0xA0, 0xFF}), 1,
         B({0x10, 0x20, 0x10, 0x3F, 0x7F, 0x14, 0x20, 0x14, 0x3F, 0x12, 0x20, 0x12, 0x7F})},
        {"count after the ending repeats LF", "@\r\n\n\n\nX", 1, B({0x17, 0x03, 0x58})},
        {"ending kept when not compressing", "@\r\n", 0, B({0x40, 0x10, 0x2D, 0x10, 0x2A})},
        {"at sign and CR at the end of input", "@\r", 1, B({0x40, 0x10, 0x2D})},
        {"empty input", "", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Packed p = Pack(c.in, 255, c.compress);
        EXPECT_EQ(p.text, c.packed);
        EXPECT_EQ(p.consumed, static_cast<int>(c.in.size()));
    }
}

TEST(Stuff, ConsumesOnlyWhatFitsTheRoom) {
    Bytes alternating;
    for (int k = 0; k < 130; k++) alternating.push_back(k % 2 ? 0x02 : 0x01);
    Packed p = Pack(alternating);
    // Each byte here takes two, so 127 fill 254 of the 255; the one left over can't hold half an
    // escape.
    EXPECT_EQ(p.consumed, 127);
    EXPECT_EQ(p.text.size(), 254u);

    Packed a = Pack(Bytes(300, 'A'));
    // The first A, 24 counts of 12 and one of 11 make 1 + 288 + 11 = 300.
    EXPECT_EQ(a.consumed, 300);
    EXPECT_EQ(a.text, "A" + Bytes(24, '\x0C') + "\x0B");

    // A count byte needs room too: with room 1 only the first A goes.
    Packed tight = Pack("AAAA", 1);
    EXPECT_EQ(tight.consumed, 1);
    EXPECT_EQ(tight.text, "A");
    // Room 0 packs nothing.
    EXPECT_EQ(Pack("A", 0).consumed, 0);
}

struct UnpackCase {
    const char* what;
    Bytes packed;
    int room;
    Bytes out;
    long stopped_at;  // input bytes consumed
};

// Output stops at the room and the input position tells where. With room 10, 41 0C 0C gives one A
// and nine of the twelve repeats, then leaves the second count unread. With room 3, 0x17 after an
// A stays unread, as only two bytes are left for its three.
TEST(UnStuff, UnpacksWithinTheRoom) {
    const UnpackCase cases[] = {
        {"worked example", B({0x41, 0x03, 0x42, 0x10, 0x21, 0x02, 0x12, 0x69, 0x14, 0x25, 0x20}), 2650,
         B({0x41, 0x41, 0x41, 0x41, 0x42, 0x01, 0x01, 0x01, 0xE9, 0x85, 0x20}), 11},
        {"0x00 comes back as a space", B({0x10, 0x20, 0x10, 0x3F, 0x7F, 0x14, 0x20, 0x14, 0x3F, 0x12, 0x20, 0x12, 0x7F}),
         2650, B({0x20, 0x1F, 0x7F, 0x80, 0x9F, 0xA0, 0xFF}), 13},
        {"count cut at the room", B({0x41, 0x0C, 0x0C}), 10, Bytes(10, 'A'), 2},
        {"record ending needs three bytes", B({0x41, 0x17}), 3, "A", 1},
        {"counts up to 0x0F", B({0x41, 0x0F}), 2650, Bytes(16, 'A'), 2},
        {"count after the ending repeats LF", B({0x17, 0x03, 0x58}), 2650, "@\r\n\n\n\nX", 3},
        {"trailing escape dropped", B({0x41, 0x12}), 2650, "A", 2},
        {"leading count repeats nothing", B({0x05, 0x41, 0x02}), 2650, "AAA", 3},
        {"other bytes pass unchanged", B({0x18, 0x01, 0xC8}), 2650, B({0x18, 0x01, 0xC8}), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Unpack(c.packed, c.room), c.out);
        // Unpack takes its argument by reference, so both pointers lie in the same buffer and
        // their difference is the number of bytes read.
        EXPECT_EQ(rx_stuff_status.pointprec - c.packed.c_str(), c.stopped_at);
    }
}

// 0x1E, 0x0D, 0x1D and 0x1F are the bytes LineFrame builds its frames with. Counts keep clear of
// the list: a single repeat is written out instead of as 0x01, and the largest count, 0x0C, stops
// short of 0x0D.
bool IsForbiddenOnTheLink(unsigned char b) {
    return b == 0x01 || b == 0x0D || b == 0x11 || b == 0x13 || b == 0x15 || b == 0x1D || b == 0x1E ||
           b == 0x1F || b > 0x7F;
}

// Random records, biased towards runs and record endings, pack into a safe
// text and come back whole except for 0x00 turning into a space; the
// consumed count is exact: the consumed prefix round-trips and the next byte
// would not have fitted.
TEST(StuffRoundTrip, RandomRecords) {
    // The fixed seed makes a failing iteration repeatable with the same standard library.
    std::mt19937 rng(20240611);
    for (int iter = 0; iter < 4000; iter++) {
        int len = std::uniform_int_distribution<int>(0, 600)(rng);
        Bytes in;
        // The length is tested before each append, so a run can pass len by up to 29 bytes. The
        // longest input is 629, well inside Unpack's default room.
        while (static_cast<int>(in.size()) < len) {
            int kind = std::uniform_int_distribution<int>(0, 9)(rng);
            unsigned char c = static_cast<unsigned char>(std::uniform_int_distribution<int>(0, 255)(rng));
            if (kind == 0) {
                in += "@\r\n";
            } else if (kind <= 3) {
                in.append(std::uniform_int_distribution<int>(2, 30)(rng), static_cast<char>(c));
            } else {
                in.push_back(static_cast<char>(c));
            }
        }
        int room = std::uniform_int_distribution<int>(0, 300)(rng);
        int compress = iter % 3 ? 1 : 0;
        SCOPED_TRACE("iteration " + std::to_string(iter));

        Packed p = Pack(in, room, compress);
        ASSERT_LE(p.consumed, static_cast<int>(in.size()));
        for (unsigned char b : p.text) ASSERT_FALSE(IsForbiddenOnTheLink(b)) << int(b);

        Bytes expect = in.substr(0, p.consumed);
        for (char& ch : expect)
            if (ch == '\0') ch = ' ';
        ASSERT_EQ(Unpack(p.text), expect);

        if (p.consumed < static_cast<int>(in.size())) {
            // One byte more would have needed more room than was left.
            unsigned char next = static_cast<unsigned char>(in[p.consumed]);
            int need = (next >= 0x20 && next <= 0x7F) ? 1 : 2;
            int left = room - static_cast<int>(p.text.size());
            // With a need of 1 the room must be used up; with a need of 2 one byte may stay empty.
            ASSERT_LT(left, need);
        }
    }
}

}  // namespace
