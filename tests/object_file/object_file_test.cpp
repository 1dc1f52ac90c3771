// Program object files: record layout, section arithmetic of the lookups,
// the barcode rules, and files that are short, corrupt or missing.
#include "terminal/object_file.h"

#include "status/status_file.h"
#include "support/object_file_writer.h"
#include "support/recording_window.h"
#include "support/temp_dir.h"
#include "core/main_window.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

using namespace zarn::core;
using namespace zarn::status;
using namespace zarn::terminal;

namespace {

// F = 3, P = 2, FP = 4, AF = 1, AG = 2 and two download entries; every text
// names its own place.
ObjectFileSpec Sections() {
    ObjectFileSpec s;
    s.functions = {"f0", "f1", "f2"};
    // One entry more than data: the password at index P = 2 is served too, and its record has no
    // data record after it.
    s.passwords = {"pw0", "pw1", "pw2"};
    s.data = {"d0", "d1"};
    s.file_pack = {"fp0", "fp1", "fp2", "fp3"};
    s.agg_first = {"af0"};
    s.agg_files = {"ag0", "ag1"};
    s.scar_files = {"sc0", "sc1"};
    s.barcode = "EAN13";
    // Two different bytes, so a swapped byte order would show.
    s.vud2 = 0x0302;
    return s;
}

class ObjectFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests use the relative name "prog.obj", which resolves only from inside this
        // directory.
        dir_.Enter();
        InstallRecordingMainWindow();
        // The status record and group tables are globals; without this reset, sizes read by one
        // test would still be there in the next.
        FileStatusRec = TipoFileStatusRec{};
        for (int g = 0; g < MaxGroupsOBJ; ++g) {
            ClearGroupOBJ(g);
            TestaOBJ[g] = u_RecOBJ{};
        }
    }
    // Installs the file as group g's program and makes g the group served.
    int Install(const std::string& bytes, int g = 1) {
        WriteFileBytes(dir_.file("prog.obj"), bytes);
        char name[] = "PROG.OBJ";
        std::snprintf(FileStatusRec.FileObj.data(), FileStatusRec.FileObj.size(), "prog.obj");
        // The lookups take no group argument and go by GRP. It is set even when the header is then
        // refused, so a test can see what such a group serves.
        GRP = int16_t(g);
        // The tests expect 0 for an accepted header and 1 for a refused one.
        return ReadTestaOBJ(g, name);
    }
    TempDir dir_;
};

using Lookup = std::function<void(char*)>;

std::string Fetch(const Lookup& lookup) {
    // Room for the longest text served, 255 characters, and its NUL.
    char out[256];
    // With this filling an empty result proves that the lookup itself wrote a NUL at the start.
    std::memset(out, 'z', sizeof out);
    lookup(out);
    return out;
}

}  // namespace

// Holds the fixture's writer to fixed offsets first, then runs its records through the program's
// decoders, so the two cannot agree on a wrong layout.
TEST(ObjectRecordLayout, HeaderAndLineFieldsAtTheirOffsets) {
    std::string h = ObjectHeaderRecord(Sections());
    ASSERT_EQ(h.size(), 260u);
    // Low byte first: 0x0302 is stored as 02 03.
    EXPECT_EQ(h.substr(80, 2), "\x02\x03");
    EXPECT_EQ(h.substr(82, 20), "EAN13               ");
    // Six two-byte counts in the order F, P, FP, AF, AG and downloads: 3, 2, 4, 1, 2, 2.
    EXPECT_EQ(h.substr(102, 12), std::string("\x03\0\x02\0\x04\0\x01\0\x02\0\x02\0", 12));

    std::string l = ObjectLineRecord("abc", 300);
    ASSERT_EQ(l.size(), 260u);
    // 300 is 0x012C, hence 2C 01. The length is stored as given, though the text has only three
    // characters.
    EXPECT_EQ(l.substr(0, 2), "\x2C\x01");
    EXPECT_EQ(l.substr(2, 4), std::string("abc\0", 4));

    s_HeadOBJ head;
    DecodeHeadOBJ(reinterpret_cast<const unsigned char*>(h.data()), head);
    EXPECT_EQ(head.VUD2, 0x0302);
    EXPECT_EQ(head.LASTFUNPACK, 3);
    EXPECT_EQ(head.LASTSCARFILES, 2);
    s_LineOBJ line;
    DecodeLineOBJ(reinterpret_cast<const unsigned char*>(l.data()), line);
    EXPECT_EQ(line.Lun, 300);
}

TEST_F(ObjectFileTest, StartUpCopiesTheHeaderIntoTheGroupTables) {
    ASSERT_EQ(Install(BuildObjectFile(Sections()), 1), 0);
    EXPECT_EQ(VUD2[1], 0x0302);
    EXPECT_EQ(LASTFUNPACK[1], 3);
    EXPECT_EQ(LASTPASSW[1], 2);
    EXPECT_EQ(LASTFILEPACK[1], 4);
    EXPECT_EQ(LASTAGGFIRST[1], 1);
    EXPECT_EQ(LASTAGGFILES[1], 2);
    EXPECT_EQ(LASTSCARFILES[1], 2);
    // Reading group 1 must leave its neighbour's sizes alone.
    EXPECT_EQ(LASTFUNPACK[0], 0);
}

// Record 0 is the header and function i is record 1 + i. Password i is record 1 + F + 2i with its
// data right behind, and file packs start at F + 2P + 2. With F = 3 and P = 2, password 1 is
// record 6, its data record 7, and file pack 0 record 9.
TEST_F(ObjectFileTest, SectionArithmetic) {
    std::string file = BuildObjectFile(Sections());
    // The records in the file, by number: the fixture itself follows the layout.
    const char* by_record[] = {nullptr, "f0",  "f1",  "f2",  "pw0", "d0",  "pw1", "d1",  "pw2",
                               "fp0",   "fp1", "fp2", "fp3", "af0", "ag0", "ag1", "sc0", "sc1"};
    // One header and 17 lines: 3 functions, 3 passwords, 2 data, 4 file packs, 1 global load, 2
    // updates and 2 downloads.
    ASSERT_EQ(file.size(), 18u * 260);
    // Skips the two length bytes. c_str() stops at the NUL, so "f0" and "fp0" both compare whole.
    for (int k = 1; k < 18; ++k) EXPECT_EQ(file.substr(size_t(k) * 260 + 2, 3).c_str(), std::string(by_record[k]));
    ASSERT_EQ(Install(file), 0);

    // An index outside its section gives "\x02" for functions and "" for the others. Index P is
    // still valid for a password but not for data, and any nonzero last argument, 1 or 7 here,
    // asks for data.
    struct {
        const char* what;
        Lookup lookup;
        std::string expected;
    } cases[] = {
        {"function 0", [](char* s) { GetFunzPerVUD(0, s); }, "f0"},
        {"function 2", [](char* s) { GetFunzPerVUD(2, s); }, "f2"},
        {"function 3 = F", [](char* s) { GetFunzPerVUD(3, s); }, "\x02"},
        {"function -1", [](char* s) { GetFunzPerVUD(-1, s); }, "\x02"},
        {"password 0", [](char* s) { GetPsswdPerVUD(0, s, 0); }, "pw0"},
        {"data 0", [](char* s) { GetPsswdPerVUD(0, s, 1); }, "d0"},
        {"password 1", [](char* s) { GetPsswdPerVUD(1, s, 0); }, "pw1"},
        {"data 1", [](char* s) { GetPsswdPerVUD(1, s, 7); }, "d1"},
        {"password 2 = P", [](char* s) { GetPsswdPerVUD(2, s, 0); }, "pw2"},
        {"data 2 = P", [](char* s) { GetPsswdPerVUD(2, s, 1); }, ""},
        {"password 3", [](char* s) { GetPsswdPerVUD(3, s, 0); }, ""},
        {"password -1", [](char* s) { GetPsswdPerVUD(-1, s, 0); }, ""},
        {"file pack 0", [](char* s) { GetFilePack(s, 0); }, "fp0"},
        {"file pack 3", [](char* s) { GetFilePack(s, 3); }, "fp3"},
        {"file pack 4 = FP", [](char* s) { GetFilePack(s, 4); }, ""},
        {"file pack -1", [](char* s) { GetFilePack(s, -1); }, ""},
        {"global load 0", [](char* s) { GetAggFirst(s, 0); }, "af0"},
        {"global load 1 = AF", [](char* s) { GetAggFirst(s, 1); }, ""},
        {"global load -1", [](char* s) { GetAggFirst(s, -1); }, ""},
        {"update 0", [](char* s) { GetAggFiles(s, 0); }, "ag0"},
        {"update 1", [](char* s) { GetAggFiles(s, 1); }, "ag1"},
        {"update 2 = AG", [](char* s) { GetAggFiles(s, 2); }, ""},
        {"download 0", [](char* s) { GetScarFiles(s, 0); }, "sc0"},
        {"download 1", [](char* s) { GetScarFiles(s, 1); }, "sc1"},
        {"download 2", [](char* s) { GetScarFiles(s, 2); }, ""},
        {"download -5", [](char* s) { GetScarFiles(s, -5); }, ""},
    };
    for (auto& c : cases) EXPECT_EQ(Fetch(c.lookup), c.expected) << c.what;
}

TEST_F(ObjectFileTest, LineTextGoesByLunAndStopsAtNul) {
    ObjectFileSpec s;
    // Only the number of entries matters: it makes the header say F = 6, and the lines are
    // appended by hand below.
    s.functions = {"", "", "", "", "", ""};
    std::string file = ObjectHeaderRecord(s);
    file += ObjectLineRecord("", 0);
    // The length cuts the text: 3 of "abcdef" gives "abc".
    file += ObjectLineRecord("abcdef", 3);
    file += ObjectLineRecord(std::string("ab\0cd", 5));
    // 255 is the longest length accepted; the 256 of the next record gives the failure result
    // "\x02".
    file += ObjectLineRecord(std::string(255, 'x'));
    file += ObjectLineRecord("abc", 256);
    std::string negative = ObjectLineRecord("abc");
    // The length is a signed 16-bit number, low byte first, so FE FF reads as -2.
    negative[0] = '\xFE';  // Lun = -2
    negative[1] = '\xFF';
    file += negative;
    ASSERT_EQ(Install(file), 0);
    struct {
        int index;
        std::string expected;
    } cases[] = {{0, ""}, {1, "abc"}, {2, "ab"}, {3, std::string(255, 'x')}, {4, "\x02"}, {5, "\x02"}};
    for (auto& c : cases) EXPECT_EQ(Fetch([&](char* out) { GetFunzPerVUD(c.index, out); }), c.expected) << c.index;
}

TEST_F(ObjectFileTest, ShortOrMissingFileGivesFailureResults) {
    std::string file = BuildObjectFile(Sections());
    ASSERT_EQ(Install(file), 0);
    // The file now ends inside record 9 (file pack 0); records up to 8 are whole.
    WriteFileBytes(dir_.file("prog.obj"), file.substr(0, 9 * 260 + 100));
    // No new Install is needed, since lookups go to the file on each call while the section sizes
    // stay those of the start-up. Password 2 is record 8, the last whole one.
    EXPECT_EQ(Fetch([](char* s) { GetPsswdPerVUD(2, s, 0); }), "pw2");
    EXPECT_EQ(Fetch([](char* s) { GetFilePack(s, 0); }), "");
    // Update 1 is record 15, wholly past the new end.
    EXPECT_EQ(Fetch([](char* s) { GetAggFiles(s, 1); }), "");

    std::remove("prog.obj");
    EXPECT_EQ(Fetch([](char* s) { GetFunzPerVUD(0, s); }), "\x02");
    EXPECT_EQ(Fetch([](char* s) { GetPsswdPerVUD(0, s, 0); }), "");
    EXPECT_EQ(Fetch([](char* s) { GetBarcPerVUD(s); }), "EAN13");  // the header of the start-up

    // A group whose header was never read: every size is 0.
    GRP = 2;
    // With F = 0 function 0 is already out of range. Password 0 equals P = 0 and is still looked
    // up, so it fails on the missing file instead.
    EXPECT_EQ(Fetch([](char* s) { GetFunzPerVUD(0, s); }), "\x02");
    EXPECT_EQ(Fetch([](char* s) { GetPsswdPerVUD(0, s, 0); }), "");  // record 1: not there
    EXPECT_EQ(Fetch([](char* s) { GetBarcPerVUD(s); }), " ");
}

TEST_F(ObjectFileTest, BrokenHeaderIsRefusedAndLeavesTheGroupEmpty) {
    ObjectFileSpec bad = Sections();
    std::string header = ObjectHeaderRecord(bad);
    // Offset 104 holds the second count, after F at 102.
    header[104] = '\xFF';  // LASTPASSW = -1
    header[105] = '\xFF';
    // Only the header is swapped and the lines behind it stay intact, so the negative count alone
    // causes the refusal.
    EXPECT_EQ(Install(header + BuildObjectFile(bad).substr(260)), 1);
    EXPECT_EQ(LASTFUNPACK[1], 0);
    EXPECT_EQ(LASTPASSW[1], 0);
    EXPECT_EQ(Fetch([](char* s) { GetFunzPerVUD(0, s); }), "\x02");

    // 200 bytes are less than one 260-byte header record.
    EXPECT_EQ(Install(BuildObjectFile(Sections()).substr(0, 200)), 1);
    EXPECT_EQ(LASTFUNPACK[1], 0);
    // One logged text for each of the two refusals.
    EXPECT_EQ(RecordedTexts(CmdLogText).size(), 2u);
}

TEST_F(ObjectFileTest, BarcodeRules) {
    // Trailing blanks are cut and leading ones kept, a NUL ends the code, and a blank code comes
    // back as one space. Only 19 of the 20 characters count: a Z in the 19th place is kept, while
    // one in the 20th is lost and leaves a blank code.
    struct {
        std::string barcode;
        std::string expected;
    } cases[] = {
        {"AB" + std::string(18, ' '), "AB"},
        {std::string(20, ' '), " "},
        {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQRS"},
        {"  X  ", "  X"},
        {std::string("AB\0CD", 5), "AB"},
        {std::string(18, ' ') + "Z", std::string(18, ' ') + "Z"},
        {std::string(19, ' ') + "Z", " "},
    };
    ObjectFileSpec s = Sections();
    ASSERT_EQ(Install(BuildObjectFile(s)), 0);
    for (auto& c : cases) {
        // The lookup reads the header afresh each time.
        s.barcode = c.barcode;
        // Rewrites the file without Install, so a result kept from the start-up would show as the
        // old "EAN13".
        WriteFileBytes(dir_.file("prog.obj"), BuildObjectFile(s));
        EXPECT_EQ(Fetch([](char* out) { GetBarcPerVUD(out); }), c.expected) << '"' << c.barcode << '"';
    }
    // Reading the header again leaves the section sizes of the start-up alone.
    s.functions.clear();
    WriteFileBytes(dir_.file("prog.obj"), BuildObjectFile(s));
    Fetch([](char* out) { GetBarcPerVUD(out); });
    // The file's header now says F = 0; the 3 is still the one Install read.
    EXPECT_EQ(LASTFUNPACK[1], 3);
}
