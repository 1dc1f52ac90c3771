// Files that fail under "C." and "D.": a short write, EIO or ENOSPC on the
// image journal, the download file or the status record is logged at level
// 0, the request gets its failure reply, the series stays where it was, and
// the next request once the disk is sound again goes on byte for byte as if
// nothing had happened.
#include "firmware_fixture.h"

#include "support/file_faults.h"

#include <cstdio>

#include <unistd.h>

using namespace zarn::config;
using namespace zarn::core;
using namespace zarn::status;
using namespace zarn::terminal;

namespace {

class FirmFileFaultTest : public FirmwareTest {
protected:
    void SetUp() override {
        FirmwareTest::SetUp();
        ObjectFileSpec layout;
        layout.file_pack = {"ART S5U2D3", "ORD S3U1"};
        layout.agg_first = {"ART;RI"};
        layout.agg_files = {"ART;RI"};
        layout.scar_files = {"ORD;"};
        Install(layout);
        ZarnVerbose = 0;  // only level 0 reaches the log
    }
    // A terminal that starts afresh: cleared record, no image, no journal.
    void Restart() {
        std::remove("zarnsts.tmp");
        std::remove("art.i05");
        std::remove("zarnimg05.tmp");
        std::remove("ord.s05");
        FreshStatusRecord();
        InstallRecordingMainWindow();
        number_ = 0;
    }
    // One request under a fault plan: the reply that goes out.
    std::string AskUnder(const std::vector<FileFault>& faults, const std::string& r, int* stored) {
        int n = ++number_;
        FileFaultPlan plan(faults);
        EXPECT_EQ(ReadStatusFile(kTerm), 0);
        EXPECT_EQ(gest_firmware(kTerm, n, (r.substr(0, 2) + std::to_string(n) + "\x01" + r.substr(2)).c_str()), 1);
        *stored = FirmStoreReply(kTerm);
        FirmApplyImage(kTerm);
        EXPECT_GE(plan.fired(), 1);
        return t.data();
    }
    std::string Records() const {
        return Art("ab", "123", "-45") + Art("cd", "4", "5") + Art("ef", "", "6");
    }
};

// The request's entry of the log cannot be written: the reply goes out
// empty, no record of it reaches the image, and the load goes on as usual.
TEST_F(FirmFileFaultTest, LogEntryOfALoadReply) {
    Write("art.d05", Records());
    const std::vector<std::string> plain = LoadSeries();
    ASSERT_EQ(plain.size(), 3u);  // head, the records, the end

    for (const WriteFaultKind& kind : kWriteFaults) {
        SCOPED_TRACE(kind.name);
        Restart();
        ASSERT_EQ(AskC(), plain[0]);
        int stored = 0;
        EXPECT_EQ(AskUnder(kind.faults(1, "zarnwal.tmp"), "C.", &stored), "");
        EXPECT_EQ(stored, 1);
        EXPECT_TRUE(Logged("File di stato zarnwal.tmp: scrittura del record 5 fallita ("));
        EXPECT_EQ(Read("art.i05"), "");  // no record of a reply that went out empty

        // The next request sends the same records, and the load ends as usual.
        std::vector<std::string> rest = LoadSeries();
        EXPECT_EQ(rest, std::vector<std::string>(plain.begin() + 1, plain.end()));
        EXPECT_EQ(Read("art.i05"), Records());
    }
}

// An image that cannot be written once its reply went out (a full disk):
// the reply stands, its records wait with the log, and the next "C."
// writes them first. While it cannot, that request gets the empty reply
// and moves nothing; then the series goes on where it was, and the image
// ends whole.
TEST_F(FirmFileFaultTest, ImageNotWrittenAfterItsReplyIsWrittenByTheNextLoad) {
    Write("art.d05", Records());
    const std::vector<std::string> plain = LoadSeries();
    ASSERT_EQ(plain.size(), 3u);

    for (const WriteFaultKind& kind : kWriteFaults) {
        SCOPED_TRACE(kind.name);
        Restart();
        ASSERT_EQ(AskC(), plain[0]);
        int stored = 0;
        EXPECT_EQ(AskUnder(kind.faults(1, "art.i05"), "C.", &stored), plain[1]);
        EXPECT_EQ(stored, 0);
        EXPECT_TRUE(Logged("\r\n\t### ERRORE Carico Archivi:VUD N:5 FILE <art.i05>: scrittura fallita ("));
        EXPECT_NE(Read("art.i05"), Records());

        InstallRecordingMainWindow();
        EXPECT_EQ(AskUnder(kind.faults(1, "art.i05"), "C.", &stored), "");
        EXPECT_EQ(stored, 1);
        EXPECT_TRUE(Logged("\r\n\t### ERRORE Carico Archivi:VUD N:5 FILE <art.i05>: scrittura fallita ("));

        EXPECT_EQ(LoadSeries(), std::vector<std::string>(plain.begin() + 2, plain.end()));
        EXPECT_EQ(Read("art.i05"), Records());
        EXPECT_FALSE(Exists("zarnimg05.tmp"));
    }
}

TEST_F(FirmFileFaultTest, DownloadFileAndStatusRecordOfADownloadReply) {
    const std::string piece = "AAA\x01" "1\x0c" "BBB\x01" "22";
    struct Target {
        const char* path;
        int nth;  // the write that fails
        const char* log;
    } targets[] = {
        {"ord.s05", 2, "\r\n\t### ERRORE Scarico Files:VUD N:5 FILE <ord.s05>: scrittura fallita ("},
        {"zarnsts.tmp", 1, "File di stato zarnsts.tmp: scrittura del record 5 fallita ("},
    };
    for (const Target& target : targets) {
        for (const WriteFaultKind& kind : kWriteFaults) {
            SCOPED_TRACE(std::string(target.path) + ", " + kind.name);
            Restart();
            ASSERT_EQ(AskD(""), "\x02" "ORD");
            int stored = 0;
            EXPECT_EQ(AskUnder(kind.faults(target.nth, target.path), "D." + piece, &stored), "\x01");
            EXPECT_TRUE(Logged(target.log));
            ASSERT_EQ(ReadStatusFile(kTerm), 0);
            EXPECT_EQ(FileStatusRec.PCFrec, 1);

            EXPECT_EQ(AskD(piece), "\x03");
            EXPECT_EQ(Read("ord.s05"), "AAA  1@\r\n" "BBB 22@\r\n");
            ASSERT_EQ(ReadStatusFile(kTerm), 0);
            EXPECT_EQ(FileStatusRec.PCFrec, 3);
        }
    }
}

// The object file cannot be read when a list's next entry is looked up (no
// descriptor left, a dying disk): that is no end of the list. The request
// gets its failure reply with a line at error level, and once the file reads
// again the series goes on with the same entry.
TEST_F(FirmFileFaultTest, AnObjectFileThatCannotBeReadEndsNoList) {
    Write("art.d05", Records());
    const std::vector<std::string> plain = LoadSeries();
    ASSERT_EQ(plain.size(), 3u);
    struct Case {
        const char* what;
        FileFault fault;
        const char* err;
    } cases[] = {
        {"no descriptor left", {FileOp::Open, 1, "prog.obj", EMFILE}, "Too many open files"},
        {"read fails", {FileOp::Pread, 1, "prog.obj", EIO}, "Input/output error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Restart();
        int stored = 0;
        EXPECT_EQ(AskUnder({c.fault}, "C.", &stored), "");  // not the 0x03 of a list done
        EXPECT_TRUE(Logged(std::string("File programma prog.obj: lettura del record 4 fallita (") + c.err + ")"));
        EXPECT_TRUE(Logged("\r\n\t### ERRORE Carico Archivi:VUD N:5 FILE <prog.obj>: lettura fallita ("));
        EXPECT_EQ(LoadSeries(), plain);
        EXPECT_EQ(Read("art.i05"), Records());

        Restart();
        EXPECT_EQ(AskUnder({c.fault}, "D.", &stored), "\x01");  // not the 0x02 of a list done
        EXPECT_TRUE(Logged("\r\n\t### ERRORE Scarico Files:VUD N:5 FILE <prog.obj>: lettura fallita ("));
        EXPECT_EQ(AskD(""), "\x02" "ORD");
    }
}

// A symbolic link planted at the name of the image or of its old journal
// (pointing at a file outside that must stay as it is): the load passes,
// byte for byte, and the file behind the link is not touched.
TEST_F(FirmFileFaultTest, ALinkPlantedAtTheImageOrJournalNameDoesNotBlockTheLoad) {
    Write("art.d05", Records());
    const std::vector<std::string> plain = LoadSeries();
    ASSERT_EQ(plain.size(), 3u);
    for (const char* name : {"art.i05", "zarnimg05.tmp"}) {
        SCOPED_TRACE(name);
        Restart();
        Write("outside", "keep");
        ASSERT_EQ(symlink("outside", name), 0);
        EXPECT_EQ(LoadSeries(), plain);
        EXPECT_EQ(Read("outside"), "keep");
        EXPECT_EQ(Read("art.i05"), Records());
        std::remove(name);
        std::remove("outside");
    }
}

}  // namespace
