// File names built for the archive transfers and the checks on names that a
// terminal sends.
#include "archive_fixture.h"

using namespace zarn::config;
using namespace zarn::status;
using namespace zarn::link;
using namespace zarn::terminal;

namespace {

// Table-driven checks of three builders that turn a name and a terminal number into a file name,
// of the parser for the number in a request, and of the check that refuses names leading out of
// the working directory. Each table row carries its builder as a function pointer, so one loop
// runs them all and compares both return code and text.
struct NameCase {
    const char* what;
    int (*build)(const char*, char*, int);
    std::string in;
    int term;
    int result;
    std::string out;
};

TEST(ArchiveNames, Builders) {
    // 81 characters is the longest base that fits: 81 + 4 for ".D01" + the terminating zero = 86,
    // the size of the buffer below.
    const std::string base81(81, 'n');
    // For GetNomeFileCarico the first input byte is a type, not part of the name: bit 0x04 selects
    // the terminal's own extension (0xC4 with 79 gives .D79), and without it (0x41) the result is
    // .DXX.
    const NameCase cases[] = {
        {"own archive", GetNomeFileCarico, "\x04" "clienti", 5, 0, "clienti.D05"},
        {"shared archive", GetNomeFileCarico, "A" "clienti", 5, 0, "clienti.DXX"},
        {"own archive, high type byte", GetNomeFileCarico, "\xC4" "art", 79, 0, "art.D79"},
        {"archive name at the limit", GetNomeFileCarico, "D" + base81, 1, 0, base81 + ".D01"},
        {"archive name too long", GetNomeFileCarico, "D" + base81 + "x", 1, 1, ""},
        {"image after a relative path", GetNomeFileAgg, "..\\dati\\clienti.d05", 5, 0, "..\\dati\\clienti.I05"},
        {"image of a shared archive", GetNomeFileAgg, "clienti.dxx", 7, 0, "clienti.I07"},
        {"image after a Linux relative path", GetNomeFileAgg, "./dati/clienti.dxx", 7, 0, "./dati/clienti.I07"},
        {"image stops at the first extension", GetNomeFileAgg, "cli.2024.dxx", 3, 0, "cli.I03"},
        {"image of a name without extension", GetNomeFileAgg, "clienti", 3, 0, "clienti.I03"},
        {"image name too long", GetNomeFileAgg, std::string(85, 'n'), 3, 1, ""},
        {"download file", GetNomeFileScarico, "ordini", 12, 0, "ordini.S12"},
        {"download file at the limit", GetNomeFileScarico, base81, 0, 0, base81 + ".S00"},
        {"download name too long", GetNomeFileScarico, base81 + "x", 0, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char out[86];
        // The filler leaves no zero byte, so a refused name compares equal to "" only if the
        // builder itself terminated the buffer.
        std::memset(out, 'z', sizeof out);
        EXPECT_EQ(c.build(c.in.c_str(), out, c.term), c.result);
        EXPECT_EQ(std::string(out), c.out);
    }
}

// The number starts after the two-character prefix; a leading blank is skipped, a sign is kept,
// and missing digits give 0.
TEST(ArchiveNames, RequestNumber) {
    EXPECT_EQ(ArcRequestNumber("X.255"), 255);
    EXPECT_EQ(ArcRequestNumber("W. 12"), 12);
    EXPECT_EQ(ArcRequestNumber("Z.-3"), -3);
    EXPECT_EQ(ArcRequestNumber("V."), 0);
    EXPECT_EQ(ArcRequestNumber("V.abc"), 0);
    EXPECT_EQ(ArcRequestNumber("V"), 0);
}

TEST(ArchiveNames, TerminalNamesStayInTheWorkingDirectory) {
    InstallRecordingMainWindow();
    const char* refused[] = {"../x", "/tmp/x", "a/../../x", "..\\x", "c:\\x", "dati\\..\\..\\x", ""};
    for (const char* name : refused) {
        SCOPED_TRACE(name);
        EXPECT_EQ(CheckArcName(name), 1);
    }
    // Counted before the overlong name is tried, so the total is one text per entry of the list.
    EXPECT_EQ(RecordedTexts(1).size(), std::size(refused));
    EXPECT_EQ(RecordedTexts(1)[0], "Nome di file rifiutato: ../x\n");
    EXPECT_EQ(CheckArcName(std::string(86, 'a').c_str()), 1);

    // Starts an empty record, so the final check sees only texts from accepted names.
    InstallRecordingMainWindow();
    // Two dots inside a longer component, as in "x..y.s01", are no step to the parent directory.
    for (const char* name : {"clienti.dxx", "dati/clienti.d05", "dati\\clienti.d05", "x..y.s01"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(CheckArcName(name), 0);
    }
    EXPECT_EQ(CheckArcName(std::string(85, 'a').c_str()), 0);
    EXPECT_TRUE(RecordedTexts(1).empty());
}

}  // namespace
