// The wire format: what a peer written in another language must produce
// and what the library refuses.
#include "platform/dde/dde_frame.h"

#include <gtest/gtest.h>

using namespace dde;

namespace {

// EXPECT_TRUE rather than ASSERT_TRUE, because ASSERT macros return without a value and so cannot
// be used in a function that returns a string. A failed encode is reported and the test carries on
// with whatever out holds.
std::string Encode(const Frame& f) {
    std::string out;
    EXPECT_TRUE(EncodeFrame(f, &out));
    return out;
}

Frame Sample() {
    Frame f;
    f.type = kFrameAdvData;
    f.id = 0x01020304;
    f.format = 1;
    f.name1 = "rxfile";
    // The explicit length 8 counts '3', 0x01, the five letters and the final NUL. Built from the
    // bare literal, the string would stop before that NUL.
    f.data = std::string("3\x01HELLO\0", 8);
    return f;
}

}  // namespace

TEST(DdeFrame, LayoutIsLittleEndianWithLengthPrefixedFields) {
    std::string bytes = Encode(Sample());
    // The size does not count its own four bytes: 1 type + 4 id + 2 format + 2 flags + 2+6 first
    // name + 2 second name + 4+8 data = 31, so the whole frame is 35 bytes. Names carry a 16-bit
    // length, data a 32-bit one.
    const std::string expected = std::string("\x1f\x00\x00\x00", 4)   // 31 bytes follow
                                 + "\x08"                              // ADVDATA
                                 + std::string("\x04\x03\x02\x01", 4)  // id
                                 + std::string("\x01\x00", 2)          // CF_TEXT
                                 + std::string("\x00\x00", 2)          // flags
                                 + std::string("\x06\x00", 2) + "rxfile" + std::string("\x00\x00", 2) +
                                 std::string("\x08\x00\x00\x00", 4) + std::string("3\x01HELLO\0", 8);
    EXPECT_EQ(bytes, expected);

    Frame back;
    size_t used = 0;
    const char* why = nullptr;
    ASSERT_EQ(DecodeFrame(bytes.data(), bytes.size(), &back, &used, &why), kDecoded);
    EXPECT_EQ(used, bytes.size());
    EXPECT_EQ(back.type, kFrameAdvData);
    EXPECT_EQ(back.id, 0x01020304u);
    EXPECT_EQ(back.name1, "rxfile");
    EXPECT_EQ(back.data, std::string("3\x01HELLO\0", 8));
}

TEST(DdeFrame, PartialInputWaitsForMore) {
    std::string bytes = Encode(Sample()) + Encode(Sample());
    Frame f;
    size_t used = 0;
    const char* why = nullptr;
    // The two frames make 70 bytes, so the last length is 34, one byte short of the first frame.
    // Lengths 0 and 3 cut the size field itself, and 4 delivers the size with no body.
    for (size_t len : {size_t(0), size_t(3), size_t(4), bytes.size() / 2 - 1})
        EXPECT_EQ(DecodeFrame(bytes.data(), len, &f, &used, &why), kNeedMore) << len;
    ASSERT_EQ(DecodeFrame(bytes.data(), bytes.size(), &f, &used, &why), kDecoded);
    // Decoding takes one frame per call. used is 35 here, which tells the reader where the second
    // frame starts.
    EXPECT_EQ(used, bytes.size() / 2);
}

TEST(DdeFrame, MalformedFramesAreRefused) {
    std::string good = Encode(Sample());
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string inner_long = good;
    // Offset 13 is the low byte of the first name's length. With 7 the name swallows a byte of the
    // next length, which is then read from offsets 22 and 23 as 00 08, that is 2048, far past the
    // end.
    inner_long[13] = 7;  // item length one too many: the fields pass the frame's end
    std::string inner_short = good;
    // Offset 23 starts the data length, after 4+1+4+2+2 bytes of header, 2+6 of first name and 2
    // of second name.
    inner_short[23] = 7;  // data length one short: a byte left over at the end
    std::string bad_type = good;
    bad_type[4] = 12;
    // The first two rows hold nothing but the size field, so an oversized frame must be refused
    // from its size alone, without waiting for a body. The third announces 16 bytes where the
    // fixed fields need 17.
    const Case cases[] = {
        {"size over 65536", std::string("\x01\x00\x01\x00", 4)},   // 65537
        {"100000-byte frame", std::string("\xa0\x86\x01\x00", 4)},  // 100000
        {"size below the fixed fields", std::string("\x10\x00\x00\x00", 4) + std::string(16, '\0')},
        {"inner lengths past the end", inner_long},
        {"inner lengths short of the end", inner_short},
        {"unknown type", bad_type},
    };
    for (const Case& c : cases) {
        Frame f;
        size_t used = 0;
        const char* why = nullptr;
        EXPECT_EQ(DecodeFrame(c.bytes.data(), c.bytes.size(), &f, &used, &why), kMalformed) << c.what;
        EXPECT_NE(why, nullptr) << c.what;
    }
}

TEST(DdeFrame, EncodingKeepsToTheSizeLimit) {
    Frame f = Sample();
    // The largest data that still fits beside the fixed fields and the six-byte name. The limit
    // covers what follows the size field, hence the extra 4 in the expected length.
    f.data.assign(kMaxFrameSize - kFrameFixedSize - f.name1.size(), 'x');
    std::string out;
    EXPECT_TRUE(EncodeFrame(f, &out));
    EXPECT_EQ(out.size(), 4 + kMaxFrameSize);
    f.data.push_back('x');
    out.clear();
    EXPECT_FALSE(EncodeFrame(f, &out));
    // A refused frame must leave no partial bytes in the output.
    EXPECT_TRUE(out.empty());
}

TEST(DdeFrame, FieldRulesPerType) {
    auto make = [](uint8_t type, uint32_t id, uint16_t format, uint16_t flags, std::string n1, std::string n2,
                   std::string data) {
        Frame f;
        f.type = type;
        f.id = id;
        f.format = format;
        f.flags = flags;
        f.name1 = std::move(n1);
        f.name2 = std::move(n2);
        f.data = std::move(data);
        return f;
    };
    struct Case {
        const char* what;
        Frame f;
        bool sound;
    };
    // Rows expected to fail break one rule for their type, so a wrong result points to that rule.
    // Execute may omit its item, and terminate passes with id and format 0. The NUL row needs its
    // explicit length 3, or the name would end at "a".
    const Case cases[] = {
        {"connect", make(kFrameConnect, 1, 0, 0, "zarndrv", "vud", ""), true},
        {"connect without topic", make(kFrameConnect, 1, 0, 0, "zarndrv", "", ""), false},
        {"connect with a format", make(kFrameConnect, 1, 1, 0, "zarndrv", "vud", ""), false},
        {"request id 0", make(kFrameRequest, 0, 1, 0, "rxfile", "", ""), false},
        {"advstart with ack", make(kFrameAdvStart, 2, 1, 0x0008, "txfile", "", ""), true},
        {"advstart with another flag", make(kFrameAdvStart, 2, 1, 0x0010, "txfile", "", ""), false},
        {"request with flags", make(kFrameRequest, 2, 1, 0x0008, "txfile", "", ""), false},
        {"request with format 0", make(kFrameRequest, 2, 0, 0, "txfile", "", ""), false},
        {"request without item", make(kFrameRequest, 2, 1, 0, "", "", ""), false},
        {"request with data", make(kFrameRequest, 2, 1, 0, "txfile", "", "x"), false},
        {"item with NUL", make(kFramePoke, 2, 1, 0, std::string("a\0b", 3), "", "x"), false},
        {"poke with data", make(kFramePoke, 2, 1, 0, "txfile", "", "x"), true},
        {"execute without item", make(kFrameExecute, 2, 1, 0, "", "", "cmd"), true},
        {"ack with data", make(kFrameAck, 2, 1, 0, "txfile", "", "x"), false},
        {"data reply", make(kFrameData, 2, 1, 0, "txfile", "", "x"), true},
        {"terminate", make(kFrameTerminate, 0, 0, 0, "", "", ""), true},
    };
    // CheckFrame returns null for a sound frame, so the comparison turns its result into the bool
    // kept in the table.
    for (const Case& c : cases) EXPECT_EQ(CheckFrame(c.f) == nullptr, c.sound) << c.what;
}
