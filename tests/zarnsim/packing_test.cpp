// zarnsim's own packing and object records: the worked examples of the
// packed text and of the object file's layout, then the driver's packing and
// reading against them, so that the two sides cannot share a fault unseen.
#include "../../tools/zarnsim/object_records.h"
#include "../../tools/zarnsim/packing.h"
#include "../../tools/zarnsim/sim_common.h"
#include "link/stuff.h"
#include "terminal/object_file.h"

#include <gtest/gtest.h>

#include <vector>

using namespace sim;

namespace {

// Takes ints, so values above 0x7F and a 0x00 can be listed as they are; a zero stays inside the
// string, where a plain literal would end at it.
std::string Bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += char(b);
    return s;
}

// A byte is written once, then counts say how many more follow, with at most 0x0C in one count
// here. So 30 x give 78 0C 0C 05, that is 1+12+12+5, and 300 A fit as 1 + 24*12 + 11 in 26 bytes.
TEST(SimPacking, WorkedExamples) {
    struct Case {
        const char* what;
        std::string in;
        size_t room;
        // When set, the three bytes @ CR LF become the single byte 0x17; when clear, they are
        // packed one by one and take five.
        bool ending;
        std::string packed;
        // How many input bytes the packed text accounts for, not how many bytes it has.
        size_t taken;
    } cases[] = {
        {"runs, control and high bytes", Bytes({0x41, 0x41, 0x41, 0x41, 0x42, 1, 1, 1, 0xE9, 0x85, 0x20}), 255, true,
         Bytes({0x41, 3, 0x42, 0x10, 0x21, 2, 0x12, 0x69, 0x14, 0x25, 0x20}), 11},
        {"long run then the ending", std::string(30, 'x') + "@\r\nEND", 255, true,
         Bytes({0x78, 0x0C, 0x0C, 5, 0x17, 0x45, 0x4E, 0x44}), 36},
        {"a repeat of one is no count", "AA", 255, true, "AA", 2},
        {"a repeat of two is", "AAA", 255, true, Bytes({0x41, 2}), 3},
        {"high runs are never counted", std::string(5, '\xE9'), 255, true, std::string("\x12\x69", 2) + "\x12\x69\x12\x69\x12\x69\x12\x69", 5},
        {"each escape's edges", Bytes({0x00, 0x1F, 0x7F, 0x80, 0x9F, 0xA0, 0xFF}), 255, true,
         Bytes({0x10, 0x20, 0x10, 0x3F, 0x7F, 0x14, 0x20, 0x14, 0x3F, 0x12, 0x20, 0x12, 0x7F}), 7},
        {"a count after the ending repeats LF", "@\r\n\n\n\nX", 255, true, Bytes({0x17, 3, 0x58}), 7},
        {"no ending packing", "@\r\n", 255, false, Bytes({0x40, 0x10, 0x2D, 0x10, 0x2A}), 3},
        {"an ending cut short", "@\r", 255, true, Bytes({0x40, 0x10, 0x2D}), 2},
        {"300 A in 255", std::string(300, 'A'), 255, true, "A" + std::string(24, '\x0C') + "\x0B", 300},
        {"empty", "", 255, true, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PackStatus status;
        // Compared as hex, so that a failure shows control bytes in readable form.
        EXPECT_EQ(Hex(Pack(c.in, c.room, c.ending, &status)), Hex(c.packed));
        EXPECT_EQ(status.taken, c.taken);
    }
}

TEST(SimPacking, AByteIsTakenOnlyWhenItsWholeFormFits) {
    // 0x01 and 0x02 alternate so that no run forms, and each takes two bytes packed. 127 of the
    // 130 fill 254 bytes; the last free byte cannot hold half an escape and stays unused.
    std::string in;
    for (int i = 0; i < 65; i++) in += "\x01\x02";
    PackStatus status;
    EXPECT_EQ(Pack(in, 255, true, &status).size(), 254u);
    EXPECT_EQ(status.taken, 127u);
}

TEST(SimUnpacking, WorkedExamplesAndTheRoomLeft) {
    struct Case {
        const char* what;
        std::string packed;
        // The limit on the unpacked bytes. With room 10, 41 0C 0C would give 25 A and stops at 10;
        // with room 3, the A leaves two bytes, too few for the three that 0x17 stands for.
        size_t room;
        std::string out;
    } cases[] = {
        {"runs, control and high bytes", Bytes({0x41, 3, 0x42, 0x10, 0x21, 2, 0x12, 0x69, 0x14, 0x25, 0x20}), 2650,
         Bytes({0x41, 0x41, 0x41, 0x41, 0x42, 1, 1, 1, 0xE9, 0x85, 0x20})},
        {"a 0x00 comes back as a space", Bytes({0x10, 0x20, 0x10, 0x3F, 0x7F, 0x14, 0x20, 0x14, 0x3F, 0x12, 0x20, 0x12, 0x7F}),
         2650, Bytes({0x20, 0x1F, 0x7F, 0x80, 0x9F, 0xA0, 0xFF})},
        {"counts up to 0x0F", Bytes({0x41, 0x0F}), 2650, std::string(16, 'A')},
        {"a count stops at the room", Bytes({0x41, 0x0C, 0x0C}), 10, std::string(10, 'A')},
        {"the ending needs three bytes of room", Bytes({0x41, 0x17}), 3, "A"},
        {"a trailing escape is dropped", Bytes({0x41, 0x12}), 2650, "A"},
        {"the text ends at 0x00", Bytes({0x41, 0x00, 0x42}), 2650, "A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Hex(Unpack(c.packed, c.room)), Hex(c.out));
    }
}

// The driver's packing, called as the archive transfers call it.
std::string DriverStuff(const std::string& in, int room, bool ending, size_t* taken) {
    using namespace zarn::link;
    // One zero byte beyond the room, so the result can be read back as a C string. Packed text
    // holds no 0x00 of its own, since that byte is packed as 10 20.
    std::vector<char> out(size_t(room) + 1, '\0');
    // This state is global and outlives the call, so it is set anew for each input before Stuff
    // runs.
    tx_stuff_status.restart = 1;
    // The length field has 16 bits; the inputs built below, at most 39 short pieces, stay far
    // under 65535.
    tx_stuff_status.len_buffer = uint16_t(in.size());
    tx_stuff_status.compress_termi = ending ? 1 : 0;
    *taken = size_t(Stuff(out.data(), in.data(), room));
    // Put back to 1, so that a call without ending packing does not leave the shared flag off for
    // the next user.
    tx_stuff_status.compress_termi = 1;
    return std::string(out.data());
}

std::string DriverUnStuff(const std::string& packed) {
    using namespace zarn::link;
    std::vector<char> out(2651, '\0');
    rx_stuff_status.restart = 1;
    // The same 2650 that the test passes to Unpack; both sides must stop at the same room to be
    // comparable.
    rx_stuff_status.len_buffer = 2650;
    int n = UnStuff(out.data(), packed.c_str());
    return std::string(out.data(), size_t(n));
}

TEST(SimPacking, TheDriverPacksAndUnpacksAsTheTerminalsDo) {
    // A fixed seed, so that a failing round can be repeated.
    Rng rng(7);
    // Records that favour runs, record endings and every escape.
    const std::string pieces[] = {"A", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "@\r\n", "\n\n\n", std::string(1, '\0'), "\x01\x01",
                                  "\x85", "\xE9\xE9\xE9", "\x7F", " ", "@", "\r"};
    for (int round = 0; round < 2000; round++) {
        std::string in;
        int n = int(rng.Below(40));
        for (int i = 0; i < n; i++) in += pieces[rng.Below(sizeof pieces / sizeof pieces[0])];
        // From 0, where nothing fits, to 299, so many inputs are cut off in the middle of a run or
        // an escape.
        const int room = int(rng.Below(300));
        const bool ending = rng.Below(2) == 0;
        size_t driver_taken = 0;
        PackStatus status;
        const std::string mine = Pack(in, size_t(room), ending, &status);
        ASSERT_EQ(Hex(DriverStuff(in, room, ending, &driver_taken)), Hex(mine)) << Hex(in) << " room " << room;
        ASSERT_EQ(driver_taken, status.taken) << Hex(in);
        // Checked against Unpack and not against the input: a 0x00 comes back as a space, and a
        // small room may have left the end of the input unpacked.
        ASSERT_EQ(Hex(DriverUnStuff(mine)), Hex(Unpack(mine, 2650))) << Hex(mine);
    }
}

TEST(SimObjectRecords, TheLayoutTheDriverReads) {
    ObjectContent o;
    o.functions = {"F0", "F1", "F2"};
    o.passwords = {"P0", "P1", "P2"};
    o.data = {"D0", "D1"};
    o.file_pack = {"A1 N5", "A2 N5", "A3 N5", "A4 N5"};
    o.agg_first = {"G;00"};
    o.agg_files = {"U1;00", "U2;00"};
    o.scar_files = {"S;"};
    o.barcode = "AB";
    const std::string file = ObjectFileBytes(o);
    // One header record and 16 lines: 3 functions, 3 passwords, 2 data, 4 file pack, 1 global
    // load, 2 update and 1 download.
    ASSERT_EQ(file.size(), 17 * kObjectRecord);
    const auto* raw = reinterpret_cast<const unsigned char*>(file.data());

    zarn::terminal::s_HeadOBJ h{};
    zarn::terminal::DecodeHeadOBJ(raw, h);
    EXPECT_EQ(std::string(h.BARCODE.data(), 20), "AB" + std::string(18, ' '));
    EXPECT_EQ(h.LASTFUNPACK, 3);
    // Three passwords give 2, the index of the last one, while the other fields here hold the
    // number of records.
    EXPECT_EQ(h.LASTPASSW, 2);
    EXPECT_EQ(h.LASTFILEPACK, 4);
    EXPECT_EQ(h.LASTAGGFIRST, 1);
    EXPECT_EQ(h.LASTAGGFILES, 2);
    EXPECT_EQ(h.LASTSCARFILES, 1);
    // Little-endian at the offsets of the header: F at 102, P at 104.
    EXPECT_EQ(Hex(file.substr(102, 12)), "03 00 02 00 04 00 01 00 02 00 01 00");

    // Records in file order: functions 1-3, password 0 at 4, data 0 at 5,
    // ..., password 2 at 8, file pack 9-12, global load 13, update 14-15,
    // download 16.
    const char* want[] = {"F0", "F1", "F2", "P0", "D0", "P1", "D1", "P2", "A1 N5", "A2 N5",
                          "A3 N5", "A4 N5", "G;00", "U1;00", "U2;00", "S;"};
    // Record 0 is the header, so record k holds want[k - 1]. Passwords and data alternate:
    // password i is at 4 + 2i and data i at 5 + 2i.
    for (int k = 1; k <= 16; k++) {
        zarn::terminal::s_LineOBJ l{};
        zarn::terminal::DecodeLineOBJ(raw + size_t(k) * kObjectRecord, l);
        EXPECT_EQ(std::string(l.Linea.data(), size_t(l.Lun)), want[k - 1]) << "record " << k;
    }
    EXPECT_EQ(Hex(ObjectLineRecord(std::string(300, 'x')).substr(0, 2)), "FF 00");  // cut to 255
}

}  // namespace
