// "B." requests: every selector, the password levels, the image files removed
// by function 0, and the blanking of a series in progress.
#include "firmware_fixture.h"

using namespace zarn::config;
using namespace zarn::core;
using namespace zarn::status;
using namespace zarn::terminal;

namespace {

// Sends requests through AskB and compares the reply, the log, the status record and the files
// left in the directory with fixed expectations. SetUp installs one small object file before each
// fixture test, and the tests then ask for indexes inside and just past its tables. In the replies
// \x02 marks a rejected index or password and \x01 means there is nothing to send. The closing
// dispatch test does without the fixture and calls gest_firmware directly.
class PreloadTest : public FirmwareTest {
protected:
    void SetUp() override {
        FirmwareTest::SetUp();
        ObjectFileSpec layout;
        layout.functions = {"FUNZ0", "FUNZ1"};
        // Three levels against two data records: level 2 can be accepted and still have nothing to
        // send.
        layout.passwords = {"", "uno", "Due"};
        layout.data = {"dati0", "dati1"};
        layout.file_pack = {"ART S5U2D3", "CLI S10"};
        layout.barcode = "EAN13";
        Install(layout);
    }
};

TEST_F(PreloadTest, RepliesForEverySelector) {
    struct Case {
        int npro;
        char selector;
        std::string param;
        std::string reply;
    } cases[] = {
        {0, 0x01, "", "dati0"},        // level 0 is open
        {0, 0x01, "whatever", "dati0"},
        {1, 0x01, "uno", "dati1"},
        {1, 0x01, "UNO", "\x02"},      // case counts
        {1, 0x01, "uno ", "\x02"},     // the whole parameter text is the password
        {1, 0x01, "", "\x02"},
        {2, 0x01, "Due", "\x01"},      // the last level has no data
        {2, 0x01, "due", "\x02"},
        {3, 0x01, "x", "\x02"},
        {-1, 0x01, "", "\x02"},
        {0, 0x02, "", "FUNZ0"},
        {1, 0x02, "", "FUNZ1"},
        {2, 0x02, "", "\x02"},         // no function 2
        {-1, 0x02, "", "\x02"},
        {0, 0x03, "", "EAN13"},
        {0, 0x04, "", "ART S5U2D3"},
        {1, 0x04, "", "CLI S10"},
        {2, 0x04, "", "\x02"},
        {0, 0x05, "", "\x01"},         // any other selector
        {0, 0x1f, "", "\x01"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AskB(c.npro, c.selector, c.param), c.reply) << "npro " << c.npro << " selector " << int(c.selector);
    // No selector byte at all.
    EXPECT_EQ(Ask("B.0", 0), "\x01");
}

TEST_F(PreloadTest, LogTextsAtLevelTwo) {
    for (char sel : {1, 2, 3, 4}) AskB(1, sel, "uno");
    for (int f = 1; f <= 4; ++f)
        EXPECT_TRUE(LoggedExactly("### PRECARICA F-" + std::to_string(f) + " VUD N:5 ###")) << f;
    // At level 1 the same request must log nothing, so the check needs a log without the four
    // earlier lines.
    ZarnVerbose = 1;
    RecordedTexts(1);
    InstallRecordingMainWindow();
    AskB(0, 0x02);
    EXPECT_TRUE(Log().empty());
}

TEST_F(PreloadTest, EveryRequestEndsTheSeriesAndSomeRestartTheGlobalLoad) {
    struct Case {
        char selector;
        int agg_frst_after;
    } cases[] = {{0x01, 1}, {0x02, 0}, {0x03, 1}, {0x04, 0}, {0x05, 1}};
    for (const Case& c : cases) {
        // FileStatusRec is a shared buffer, so the record is refilled for each case and read back
        // after the request; otherwise the checks could see values left in memory instead of the
        // file.
        ReadStatusFile(kTerm);
        FileStatusRec.AggFrst = 1;
        FileStatusRec.ProFunz = 3;
        FileStatusRec.PCFrec = 9;
        std::snprintf(FileStatusRec.PCFnome.data(), 85, "art.d05");
        std::snprintf(FileStatusRec.Decl.data(), 358, "S5");
        WriteStatusFile(kTerm);
        AskB(0, c.selector);
        ReadStatusFile(kTerm);
        EXPECT_EQ(FileStatusRec.AggFrst, c.agg_frst_after) << int(c.selector);
        EXPECT_EQ(FileStatusRec.ProFunz, 0);
        EXPECT_EQ(FileStatusRec.PCFrec, 0);
        EXPECT_STREQ(FileStatusRec.PCFnome.data(), "");
        EXPECT_STREQ(FileStatusRec.Decl.data(), "");
    }
}

TEST_F(PreloadTest, FunctionZeroRemovesOnlyThisTerminalsImages) {
    // Two names match terminal 5; the others differ in terminal number, extension letter or the
    // missing dot.
    for (const char* f : {"clienti.i05", "art.i05", "clienti.i06", "clienti.d05", "i05"}) Write(f, "x");
    AskB(1, 0x02);
    EXPECT_TRUE(Exists("clienti.i05"));  // only function 0 starts a preload
    AskB(0, 0x02);
    EXPECT_FALSE(Exists("clienti.i05"));
    EXPECT_FALSE(Exists("art.i05"));
    EXPECT_TRUE(Exists("clienti.i06"));
    EXPECT_TRUE(Exists("clienti.d05"));
    EXPECT_TRUE(Exists("i05"));
}

TEST_F(PreloadTest, BarcodeOfBlanksAndMissingObjectFile) {
    ObjectFileSpec layout;
    layout.barcode = "";
    Install(layout);
    // An empty barcode type is answered with one blank, not with an empty reply.
    EXPECT_EQ(AskB(0, 0x03), " ");
    EXPECT_EQ(AskB(0, 0x01), "\x01");  // LASTPASSW 0: level 0 and nothing further

    // The object file gone while the sizes read at start-up stay: every lookup fails.
    std::remove(dir.file("prog.obj").c_str());
    // Raised by hand so that requests pass the range checks and fail at the file read. With
    // LASTPASSW 1, level 0 is no longer the last level, so it goes on to its data record instead
    // of answering \x01.
    LASTFUNPACK[0] = 1;
    LASTPASSW[0] = 1;
    LASTFILEPACK[0] = 1;
    EXPECT_EQ(AskB(0, 0x02), "\x02");
    EXPECT_EQ(AskB(1, 0x01, "p"), "\x02");
    EXPECT_EQ(AskB(0, 0x01), "");  // data record of level 0 unreadable: empty
    EXPECT_EQ(AskB(0, 0x04), "\x02");
}

TEST(FirmwareDispatch, OtherCodesAreNotServed) {
    TempDir dir;
    dir.Enter();
    InstallRecordingMainWindow();
    FileStatusRec = TipoFileStatusRec{};
    FileStatusRec.ProFunz = 7;
    // Markers: an unserved request must leave the reply text "k" and ProFunz 7 as they are.
    t[0] = 'k';
    t[1] = 0;
    for (const char* r : {"Z.1", "X.1", "b.1\x01", "", "E.2"}) EXPECT_EQ(gest_firmware(5, 1, r), 0) << r;
    EXPECT_STREQ(t.data(), "k");
    EXPECT_EQ(FileStatusRec.ProFunz, 7);
    EXPECT_TRUE(RecordedTexts(1).empty());
}

}  // namespace
