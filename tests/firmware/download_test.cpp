// "D." series: each file of the download list announced, the terminal's
// records stored at their positions, the end of the list, and files that
// cannot be written.
#include "firmware_fixture.h"

#include "support/outside_links.h"

#include <filesystem>

using namespace zarn::config;
using namespace zarn::core;
using namespace zarn::status;
using namespace zarn::terminal;

namespace {

class DownloadTest : public FirmwareTest {
protected:
    void SetUp() override {
        FirmwareTest::SetUp();
        ObjectFileSpec layout;
        layout.file_pack = {"ORD S3U1", "VIS S2"};
        layout.scar_files = {"ORD;", "VIS;out/"};
        Install(layout);
        std::filesystem::create_directory(dir.file("out"));
    }
};

TEST_F(DownloadTest, WholeSeriesStoresEveryRecordAtItsPlace) {
    Write("ord.s05", std::string(500, 'o'));  // an old download is replaced
    EXPECT_EQ(AskD(""), "\x02" "ORD");
    EXPECT_FALSE(Exists("ord.s05"));
    EXPECT_TRUE(LoggedExactly("### Scarico Files: VUD N:5         TESTA <ORD> ###"));
    EXPECT_EQ(AskD("AAA\x01" "1\x0c" "BBB\x01" "22"), "\x03");
    EXPECT_TRUE(LoggedExactly("### Scarico Files:VUD N:5 CORPO <ord.s05>###"));
    EXPECT_EQ(AskD("C\x0c\x0c"), "\x03");  // two more pieces, empty: records of blanks
    EXPECT_EQ(Read("ord.s05"), "AAA  1@\r\n" "BBB 22@\r\n" "C     @\r\n" "      @\r\n" "      @\r\n");

    EXPECT_EQ(AskD("\x03"), "\x02" "VIS");
    EXPECT_EQ(AskD(""), "\x03");  // an empty parameter text is one empty record
    EXPECT_EQ(Read("out/vis.s05"), "  @\r\n");

    EXPECT_EQ(AskD("\x03"), "\x02");
    EXPECT_TRUE(LoggedExactly("### FINE Scarico Files:VUD N:5  ###"));
    ReadStatusFile(kTerm);
    EXPECT_EQ(FileStatusRec.ProFunz, 0);
    EXPECT_STREQ(FileStatusRec.PCFnome.data(), "");
    EXPECT_EQ(FileStatusRec.ProVUD, 0xFFFF);

    // The next series starts again with the first file.
    EXPECT_EQ(AskD(""), "\x02" "ORD");
}

TEST_F(DownloadTest, ValuesTooWideAreCutToTheFieldAndLogged) {
    AskD("");
    EXPECT_EQ(AskD("ABCDEF\x01" "12345\x01" "extra"), "\x03");
    EXPECT_EQ(Read("ord.s05"), "ABC***@\r\n");
    EXPECT_TRUE(Logged("### ATTENZIONE Scarico Files:VUD N:5 FILE <ord.s05>: 3 valori tagliati"));
}

TEST_F(DownloadTest, RequestWithNoFileInProgressStartsAFreshSeries) {
    ReadStatusFile(kTerm);
    FileStatusRec.ProFunz = 1;  // left over, but nothing announced
    FileStatusRec.AggFrst = 1;
    WriteStatusFile(kTerm);
    EXPECT_EQ(AskD("AAA"), "\x02" "ORD");
    ReadStatusFile(kTerm);
    EXPECT_EQ(FileStatusRec.AggFrst, 1);
}

TEST_F(DownloadTest, FileThatCannotBeWrittenIsNeverAcknowledged) {
    ObjectFileSpec layout;
    layout.file_pack = {"ORD S3"};
    layout.scar_files = {"ORD;nodir/"};
    Install(layout);
    EXPECT_EQ(AskD(""), "\x02" "ORD");
    EXPECT_EQ(AskD("AAA\x0c" "BBB"), "\x01");
    EXPECT_TRUE(Logged("### ERRORE Scarico Files:VUD N:5 FILE <nodir/ord.s05>: apertura fallita"));
    // The terminal sends the records again once the place exists.
    std::filesystem::create_directory(dir.file("nodir"));
    EXPECT_EQ(AskD("AAA\x0c" "BBB"), "\x03");
    EXPECT_EQ(AskD("CCC"), "\x03");
    EXPECT_EQ(Read("nodir/ord.s05"), "AAA@\r\nBBB@\r\nCCC@\r\n");
}

TEST_F(DownloadTest, DirectoryInPlaceOfTheFileIsNeverAcknowledged) {
    std::filesystem::create_directories(dir.file("ord.s05/inside"));
    EXPECT_EQ(AskD(""), "\x02" "ORD");  // a directory is not an old download: nothing to remove
    EXPECT_EQ(AskD("AAA"), "\x01");     // but nothing can be stored there either
    std::filesystem::remove_all(dir.file("ord.s05"));
    EXPECT_EQ(AskD("\x03"), "\x02" "VIS");
}

TEST_F(DownloadTest, RestartBetweenRequestsKeepsTheFileAndPosition) {
    EXPECT_EQ(AskD(""), "\x02" "ORD");
    FileStatusRec = TipoFileStatusRec{};
    EXPECT_EQ(AskD("AAA"), "\x03");
    FileStatusRec = TipoFileStatusRec{};
    EXPECT_EQ(AskD("BBB"), "\x03");
    EXPECT_EQ(Read("ord.s05"), "AAA   @\r\nBBB   @\r\n");
}

// A download file that the object file places in the working directory
// never reaches outside it through a link there.
TEST_F(DownloadTest, NoDownloadFollowsALinkOutOfTheWorkingDirectory) {
    for (const LinkCase& c : LinkCases()) {
        SCOPED_TRACE(c.what);
        for (const char* left : {"sub", "hop", "real", "ord.s05"}) std::filesystem::remove_all(dir.file(left));
        ReadStatusFile(kTerm);
        BlankStatusVud2();
        WriteStatusFile(kTerm);
        RecordedTexts(1);
        OutsideDir out({"ord.s05"}, "outside record@\r\n");
        const auto before = out.Snapshot();
        const std::string name = MakeLink(c, out, "ord.s05");
        ObjectFileSpec layout;
        layout.file_pack = {"ORD S3U1"};
        layout.scar_files = {"ORD;" + name.substr(0, name.size() - std::string("ord.s05").size())};
        Install(layout);

        if (c.escapes) {
            EXPECT_EQ(AskD(""), "\x01");
            EXPECT_TRUE(Logged("FILE <" + name + ">: il nome porta fuori dalla cartella di lavoro"));
            EXPECT_EQ(AskD("AAA\x01" "1"), "\x01");  // announced again, refused again
        } else {
            EXPECT_EQ(AskD(""), "\x02" "ORD");
            EXPECT_EQ(AskD("AAA\x01" "1"), "\x03");
            EXPECT_EQ(Read("real/ord.s05"), "AAA  1@\r\n");
        }
        EXPECT_EQ(out.Snapshot(), before);
    }
}

}  // namespace
