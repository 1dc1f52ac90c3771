// Record field conversion: both directions with their blank rules, the rules
// for declarations and values that do not fit, the names built from list
// entries and the declarations found in the file pack.
#include "terminal/field_conversion.h"

#include "status/status_file.h"
#include "support/object_file_writer.h"
#include "support/recording_window.h"
#include "support/temp_dir.h"
#include "terminal/object_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace zarn::status;
using namespace zarn::terminal;

namespace {

std::string ToVud(const std::string& decl, const std::string& bas) {
    char vud[FieldRecSize];
    std::memset(vud, 'z', sizeof vud);
    EXPECT_EQ(CampBASICtoVUD(decl.c_str(), bas.data(), bas.size(), vud, sizeof vud), 0);
    return vud;
}

std::string ToBas(const std::string& decl, const std::string& vud, int expect_cut = 0) {
    char bas[FieldRecSize];
    std::memset(bas, 'z', sizeof bas);
    EXPECT_EQ(CampVUDtoBASIC(decl.c_str(), vud.data(), vud.size(), bas, sizeof bas), expect_cut) << decl;
    std::string out = bas;
    EXPECT_EQ(out.size(), DeclRecordLength(decl.c_str())) << decl;
    return out;
}

const std::string kEnd = "@\r\n";

TEST(FieldConversion, ExampleRecordBothWays) {
    const std::string bas = "ab   " "  123" "      -45" + kEnd;
    EXPECT_EQ(DeclRecordLength("S5U2D3"), 22u);
    EXPECT_EQ(ToVud("S5U2D3", bas), "ab\x01" "123\x01" "-45");
    EXPECT_EQ(ToBas("S5U2D3", "ab\x01" "123\x01" "-45"), bas);
    // Empty fields give a record of blanks: this is how the record length is found.
    EXPECT_EQ(ToBas("S5U2D3", "\x01\x01"), std::string(19, ' ') + kEnd);
    EXPECT_EQ(ToVud("", bas), "");
    EXPECT_EQ(ToBas("", "abc", 1), kEnd);  // without a declaration the value has no place
}

TEST(FieldConversion, WidthsOfEveryNumericSizeCode) {
    struct Case {
        const char* decl;
        size_t width;
    } cases[] = {{"U1", 3}, {"U2", 5}, {"U3", 7}, {"I1", 4}, {"I2", 6}, {"I3", 8},
                 {"D1", 5}, {"D2", 7}, {"D3", 9}, {"D4", 11}, {"S0", 0}, {"S12", 12}, {"S255", 255}};
    for (const Case& c : cases) EXPECT_EQ(DeclRecordLength(c.decl), c.width + 3) << c.decl;
}

TEST(FieldConversion, BlankRulesFromThePcRecord) {
    struct Case {
        const char* decl;
        std::string bas;
        std::string vud;
    } cases[] = {
        {"S3", std::string("a\tb"), "a b"},              // a control byte inside travels as a blank
        {"S3", "a\x7f" "b", "a b"},                       // and so does DEL
        {"U2", "1\x7f" "2\r ", "12"},
        {"S3", "ab ", "ab"},                             // trailing blanks go
        {"S3", "   ", ""},
        {"S3", std::string("a\0\x1f", 3), "a"},          // every byte up to 0x20 is a blank
        {"S4", std::string("a\0b ", 4), "a b"},          // a NUL inside a text travels as a blank
        {"U2", " 1 2 ", "12"},                           // blanks inside a number are dropped
        {"D1", "  \t-7", "-7"},
        {"S3", "\xE9t\xE9", "\xE9t\xE9"},                // bytes from 0x80 are ordinary
        {"S2X1S2", "abcd", "ab\x01\x01" "cd"},           // a placeholder is empty and takes no room
        {"S3S3", "ab", "ab\x01"},                        // a short record: the missing bytes are blanks
    };
    for (const Case& c : cases) EXPECT_EQ(ToVud(c.decl, c.bas), c.vud) << c.decl << " on '" << c.bas << "'";

    // The bytes counted as damage: control bytes but NUL, and DEL, in any
    // field; nothing outside the declared fields.
    struct Count {
        const char* decl;
        std::string bas;
        size_t damaged;
    } counts[] = {
        {"S3", std::string("a\0b", 3), 0}, {"S3", "a\tb", 1},      {"S3U1", "\r\x1e\x7f" "1\x15 ", 4},
        {"S3", "\xE9  ", 0},               {"S2", "ab\x01\x0c", 0},
    };
    for (const Count& c : counts) {
        char vud[FieldRecSize];
        size_t damaged = 99;
        CampBASICtoVUD(c.decl, c.bas.data(), c.bas.size(), vud, sizeof vud, &damaged);
        EXPECT_EQ(damaged, c.damaged) << c.decl << " on '" << c.bas << "'";
    }
}

TEST(FieldConversion, TerminalRecordsToPcRecords) {
    struct Case {
        const char* decl;
        std::string vud;
        std::string bas;  // without the closing bytes
    } cases[] = {
        {"S5U2D3", "ab", "ab   " "     " "         "},           // fewer values: padded as empty
        {"S3", "\xE9\x01", "\xE9  "},
        {"S2X1S2", "ab\x01\x01" "cd", "abcd"},                   // empty value in the placeholder's place
        {"S2X1", "ab", "ab"},                                    // a placeholder after the record's end
        {"S2S2", "a\tb", "a b "},                                // any byte below 0x20 ends a value
        {"U1U1", "7\x0c" "8", "  7  8"},
    };
    for (const Case& c : cases) EXPECT_EQ(ToBas(c.decl, c.vud), c.bas + kEnd) << c.decl;
}

TEST(FieldConversion, ValuesThatDoNotFitKeepTheRecordWellFormed) {
    struct Case {
        const char* decl;
        std::string vud;
        std::string bas;
        int cut;
    } cases[] = {
        {"S3U1", "abcdef\x01" "12", "abc 12", 1},        // text cut to its width
        {"S3U1", "abc\x01" "12345", "abc***", 1},        // a number too wide is marked, not cut
        {"S2X1S2", "ab\x01zz\x01" "cd", "abcd", 1},      // a value in a placeholder's place is dropped
        {"S2X1S2X1", "ab\x01zz\x01" "cdef\x01q", "abcd", 3},
        {"S2", "ab\x01" "cd", "ab", 1},                 // a value with no field is dropped
    };
    for (const Case& c : cases) EXPECT_EQ(ToBas(c.decl, c.vud, c.cut), c.bas + kEnd) << c.decl;

    // A record too long for the caller's buffer is refused, not overrun.
    char small[8];
    EXPECT_EQ(CampVUDtoBASIC("S4", "x", 1, small, sizeof small), 0);
    EXPECT_STREQ(small, "x   @\r\n");
    EXPECT_EQ(CampVUDtoBASIC("S5", "x", 1, small, sizeof small), -1);
    EXPECT_STREQ(small, "");
    // A terminal record that does not fit is cut, and said so.
    char vud[6];
    EXPECT_EQ(CampBASICtoVUD("S4S4", "abcdefgh", 8, vud, sizeof vud), 1);
    EXPECT_STREQ(vud, "abcd\x01");
}

TEST(FieldConversion, DeclarationsOutsideTheTable) {
    // Leading zeros and long numbers: a field takes its letter and all its digits.
    EXPECT_EQ(DeclRecordLength("S05U2"), 5u + 5 + 3);
    EXPECT_EQ(ToVud("S05U2", "abc     42" + kEnd), "abc\x01" "42");
    EXPECT_EQ(DeclRecordLength("S1000"), 1003u);
    EXPECT_EQ(DeclRecordLength("S0003S1"), 3u + 1 + 3);
    // Size codes outside the table are placeholders.
    for (const char* decl : {"U0", "U4", "I0", "I4", "D0", "D5", "U10", "I100"}) {
        EXPECT_EQ(DeclRecordLength(decl), 3u) << decl;
        EXPECT_EQ(ToVud(std::string("S1") + decl + "S1", "ab" + kEnd), "a\x01\x01" "b") << decl;
        EXPECT_EQ(ToBas(std::string("S1") + decl + "S1", "a\x01\x01" "b"), "ab" + kEnd) << decl;
    }
    // A letter without digits is number 0 in one character.
    EXPECT_EQ(ToVud("SS2", "ab" + kEnd), "\x01" "ab");
}

TEST(FileNames, ForFileRel) {
    struct Case {
        const char* start;
        int nterm;
        const char* out;
    } cases[] = {{"a.d", 7, "a.d07"}, {"a.d", 42, "a.d42"}, {"a.d", 0, "a.d00"}, {"", 79, "79"}};
    for (const Case& c : cases) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%s", c.start);
        EXPECT_EQ(ForFileRel(c.nterm, buf, sizeof buf), 0);
        EXPECT_STREQ(buf, c.out);
    }
    char tight[5] = "a.d";
    EXPECT_EQ(ForFileRel(5, tight, sizeof tight), 1);
    EXPECT_STREQ(tight, "a.d");
}

class FilePackTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.Enter();
        InstallRecordingMainWindow();
        FileStatusRec = TipoFileStatusRec{};
        ObjectFileSpec layout;
        layout.file_pack = {"AR S9", "ART S5U2D3", "BIG S5U2D3R and more R text", "Cli S3", "NOBLANK", "LAST S1"};
        WriteObjectFile(dir_.file("prog.obj"), layout);
        char name[] = "prog.obj";
        std::snprintf(FileStatusRec.FileObj.data(), FileStatusRec.FileObj.size(), "prog.obj");
        GRP = 0;
        ASSERT_EQ(ReadTestaOBJ(0, name), 0);
    }
    void TearDown() override { ClearGroupOBJ(0); }
    static std::string Declare(const char* fil) {
        char decl[FieldRecSize] = "untouched";
        GetDeclare(fil, decl);
        return decl;
    }
    TempDir dir_;
};

TEST_F(FilePackTest, GetDeclareMatchesWholeNamesWithCase) {
    EXPECT_EQ(Declare("ART"), "S5U2D3");
    EXPECT_EQ(Declare("AR"), "S9");
    EXPECT_EQ(Declare("BIG"), "S5U2D3");  // an 'R' ends the declaration
    EXPECT_EQ(Declare("Cli"), "S3");
    EXPECT_EQ(Declare("CLI"), "");        // case counts
    EXPECT_EQ(Declare("A"), "");
    EXPECT_EQ(Declare("LAST"), "");       // a record without a blank ends the search
}

TEST_F(FilePackTest, ListEntries) {
    char vud[FieldRecSize], decl[FieldRecSize], pc[FieldNameSize], img[FieldNameSize];
    struct Case {
        const char* entry;
        const char* vud;
        const char* decl;
        const char* pc;
        const char* img;
    } cases[] = {
        {"ART;RIC:\\D\\", "ART", "S5U2D3", "C:\\D\\art.d05", "C:\\D\\art.i05"},
        {"ART;--", "ART", "S5U2D3", "art.dxx", ""},
        {"ART;-Idati/", "ART", "S5U2D3", "dati/art.dxx", "dati/art.i05"},
        {"ART;R", "ART", "S5U2D3", "art.d05", ""},
        {"ART", "ART", "S5U2D3", "art.dxx", ""},
        {"Cli;rI", "Cli", "S3", "cli.dxx", "cli.i05"},  // only a capital 'R' means one per terminal
        {"NONE;RI", "NONE", "", "none.d05", "none.i05"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ForAggFile(5, c.entry, vud, decl, pc, img), 0) << c.entry;
        EXPECT_STREQ(vud, c.vud);
        EXPECT_STREQ(decl, c.decl) << c.entry;
        EXPECT_STREQ(pc, c.pc);
        EXPECT_STREQ(img, c.img);
    }

    EXPECT_EQ(ForScarFile(5, "ART;C:\\D\\", vud, decl, pc), 0);
    EXPECT_STREQ(vud, "ART");
    EXPECT_STREQ(decl, "S5U2D3");
    EXPECT_STREQ(pc, "C:\\D\\art.s05");
    EXPECT_EQ(ForScarFile(12, "Cli", vud, decl, pc), 0);
    EXPECT_STREQ(pc, "cli.s12");

    // An empty entry ends the list: names empty, the declaration kept.
    std::strcpy(decl, "KEPT");
    std::strcpy(pc, "old");
    EXPECT_EQ(ForAggFile(5, "", vud, decl, pc, img), 0);
    EXPECT_STREQ(vud, "");
    EXPECT_STREQ(pc, "");
    EXPECT_STREQ(img, "");
    EXPECT_STREQ(decl, "KEPT");
    std::strcpy(vud, "x");
    EXPECT_EQ(ForScarFile(5, "", vud, decl, pc), 0);
    EXPECT_STREQ(vud, "");
    EXPECT_STREQ(decl, "KEPT");
}

TEST_F(FilePackTest, NamesThatDoNotFitAreRefusedNotCut) {
    char vud[FieldRecSize], decl[FieldRecSize], pc[FieldNameSize], img[FieldNameSize];
    // prefix + "art" + ".d05" is exactly 84 characters: fits.
    std::string fits = "ART;RI" + std::string(84 - 7, 'p');
    EXPECT_EQ(ForAggFile(5, fits.c_str(), vud, decl, pc, img), 0);
    EXPECT_EQ(std::strlen(pc), 84u);
    std::string too_long = fits + "p";
    EXPECT_EQ(ForAggFile(5, too_long.c_str(), vud, decl, pc, img), 1);
    EXPECT_STREQ(vud, "ART");
    EXPECT_STREQ(pc, "");
    EXPECT_STREQ(img, "");
    std::string scar = "ART;" + std::string(84 - 7, 'p');
    EXPECT_EQ(ForScarFile(5, scar.c_str(), vud, decl, pc), 0);
    scar += "p";
    EXPECT_EQ(ForScarFile(5, scar.c_str(), vud, decl, pc), 1);
    EXPECT_STREQ(pc, "");
}

}  // namespace
