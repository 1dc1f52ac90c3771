// Files that fail under "X.", "W." and "V.": a short write, EIO or ENOSPC
// on the image or the download file is logged at level 0, fails the
// request, leaves the transfer where it was, and the same request once the
// disk is sound again completes it byte for byte.
#include "archive_fixture.h"

#include "support/archive_records.h"
#include "support/file_faults.h"
#include "core/log_print.h"

using namespace zarn::config;
using namespace zarn::core;
using namespace zarn::status;
using namespace zarn::link;
using namespace zarn::terminal;

namespace {


class FileFaultTest : public ArchiveTest {
protected:
    void SetUp() override {
        ArchiveTest::SetUp();
        ZarnVerbose = 0;  // only level 0 reaches the log
    }
    void TearDown() override { ZarnVerbose = 0; }
    // A fresh start for each kind of fault.
    void Reset() {
        FileStatusRec = TipoFileStatusRec{};
        InstallRecordingMainWindow();
    }
};

TEST_F(FileFaultTest, ImageRecordOfAnUpdate) {
    for (const WriteFaultKind& kind : kWriteFaults) {
        SCOPED_TRACE(kind.name);
        Reset();
        Write("cli.dxx", ArchiveRecords(5));
        Write("cli.i05", "");
        ASSERT_EQ(FunzAggiornamento(Tx, Request({"W.1", "0cli"}), 5), 0);
        {
            // The third record the next request confirms does not reach the image.
            FileFaultPlan plan(kind.faults(3, "cli.i05"));
            EXPECT_EQ(FunzAggiornamento(Tx, Request({"W.6", ""}), 5), 1);
            EXPECT_GE(plan.fired(), 1);
        }
        EXPECT_TRUE(Failed());
        EXPECT_TRUE(Logged("\r\n\t### ERRORE Carico Archivi:VUD N:5 FILE <cli.i05>: scrittura fallita ("));
        EXPECT_EQ(FileStatusRec.NextRecAgg, 3);
        EXPECT_EQ(Read("cli.i05").substr(0, 80), ArchiveRecords(2));

        ASSERT_EQ(FunzAggiornamento(Tx, Request({"W.6", ""}), 5), 0);
        EXPECT_EQ(Reply(), "5");
        EXPECT_EQ(Read("cli.i05"), ArchiveRecords(5));
    }
}

TEST_F(FileFaultTest, ImageChunkOfAGlobalLoad) {
    const std::string arc = ArchiveRecords(10);  // 400 bytes: two chunks
    for (const WriteFaultKind& kind : kWriteFaults) {
        SCOPED_TRACE(kind.name);
        Reset();
        Write("cli.dxx", arc);
        ASSERT_EQ(FunzCaricoTotale(Tx, Request({"X.1", "\x01" "cli"}), 5), 0);
        const long next = long(Unpack(Reply()).size()) + 1;
        {
            FileFaultPlan plan(kind.faults(1, "cli.i05"));
            EXPECT_EQ(FunzCaricoTotale(Tx, Request({"X." + std::to_string(next), ""}), 5), 1);
            EXPECT_GE(plan.fired(), 1);
        }
        EXPECT_TRUE(Failed());
        EXPECT_TRUE(Logged("\r\n\t### ERRORE Carico Archivi:VUD N:5 FILE <cli.i05>: scrittura fallita ("));

        // Asked again, the chunk goes out and the image is the archive.
        ASSERT_EQ(FunzCaricoTotale(Tx, Request({"X." + std::to_string(next), ""}), 5), 0);
        EXPECT_EQ(Unpack(Reply()), arc.substr(size_t(next - 1)));
        ASSERT_EQ(FunzCaricoTotale(Tx, Request({"X.401", ""}), 5), 0);
        EXPECT_EQ(Reply(), "\x18");
        EXPECT_EQ(Read("cli.i05"), arc);
    }
}

TEST_F(FileFaultTest, DownloadFilePiece) {
    const std::string first(100, 'a'), second = "second piece @\r\n";
    for (const WriteFaultKind& kind : kWriteFaults) {
        SCOPED_TRACE(kind.name);
        Reset();
        ASSERT_EQ(FunzScarico(Tx, Request({"V.1", "ordini", Pack(first)}), 5), 0);
        {
            FileFaultPlan plan(kind.faults(1, "ordini.s05"));
            EXPECT_EQ(FunzScarico(Tx, Request({"V.101", Pack(second)}), 5), 1);
            EXPECT_GE(plan.fired(), 1);
        }
        EXPECT_TRUE(Failed());
        EXPECT_TRUE(Logged("\r\n\t### ERRORE Scarico Files:VUD N:5 FILE <ordini.s05>: scrittura fallita ("));
        EXPECT_EQ(Text(FileStatusRec.Funzione), "V.");

        ASSERT_EQ(FunzScarico(Tx, Request({"V.101", Pack(second)}), 5), 0);
        EXPECT_EQ(Reply(), "\x18");
        EXPECT_EQ(Read("ordini.s05"), first + second);
    }
}

// An image that cannot be opened is logged; the chunk still goes out, as
// the image is only what later updates compare against.
TEST_F(FileFaultTest, ImageThatCannotBeOpenedIsLogged) {
    Write("cli.dxx", ArchiveRecords(2));
    {
        FileFaultPlan plan({{FileOp::Open, 1, "cli.i05", EACCES, -1, 0}});
        ASSERT_EQ(FunzCaricoTotale(Tx, Request({"X.1", "\x01" "cli"}), 5), 0);
        EXPECT_EQ(Unpack(Reply()), ArchiveRecords(2));
        ASSERT_EQ(FunzAggiornamento(Tx, Request({"W.1", "0cli"}), 5), 0);
        EXPECT_EQ(FunzAggiornamento(Tx, Request({"W.3", ""}), 5), 1);  // never reported complete
    }
    EXPECT_TRUE(Logged("\r\n\t### ERRORE Carico Archivi:VUD N:5 FILE <cli.i05>: apertura fallita (Permission denied) ###\r\n"));
    ASSERT_EQ(FunzAggiornamento(Tx, Request({"W.3", ""}), 5), 0);
    EXPECT_EQ(Reply(), "2");
}

}  // namespace
