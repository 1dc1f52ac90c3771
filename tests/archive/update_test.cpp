// "W.": update of an archive by the records that differ from the image.
#include "archive_fixture.h"

#include <sys/stat.h>

namespace {

// Record k of an archive: a letter, the number, filler, the record end.
std::string Rec(int k, int len = 40, char mark = 'r') {
    std::string body = mark + std::to_string(k);
    body.resize(len - 3, '.');
    return body + "@\r\n";
}
std::string Archive(int count, int len = 40) {
    std::string out;
    for (int k = 1; k <= count; k++) out += Rec(k, len);
    return out;
}
std::string Entry(int k, const std::string& rec) { return std::to_string(k) + '\x01' + ArchiveTest::Pack(rec); }

class UpdateTest : public ArchiveTest {
protected:
    int First(long r, const std::string& type = "0") { return FunzAggiornamento(Tx, Request({"W." + std::to_string(r), type + "cli"}), 5); }
    int Next(long r) { return FunzAggiornamento(Tx, Request({"W." + std::to_string(r), ""}), 5); }
};

TEST_F(UpdateTest, IdenticalImageRepliesTheRecordCount) {
    for (int image_records : {5, 7}) {
        SCOPED_TRACE(image_records);
        Write("cli.dxx", Archive(5));
        Write("cli.i05", Archive(image_records));
        ASSERT_EQ(First(1), 0);
        EXPECT_EQ(Reply(), "5");
        EXPECT_EQ(Read("cli.i05"), Archive(5));
        EXPECT_EQ(Text(FileStatusRec.Funzione), "W.");
        EXPECT_EQ(Text(FileStatusRec.File), "cli.dxx");
        EXPECT_EQ(FileStatusRec.LenRec, 40);
        EXPECT_EQ(FileStatusRec.NextRecAgg, 1);
        EXPECT_EQ(FileStatusRec.stato, '0');
    }
}

TEST_F(UpdateTest, OnlyTheChangedRecordIsSentThenConfirmed) {
    std::string arc = Archive(5);
    const std::string changed = Rec(3, 40, 'N');
    arc.replace(80, 40, changed);
    Write("cli.dxx", arc);
    Write("cli.i05", Archive(5));

    ASSERT_EQ(First(1), 0);
    EXPECT_EQ(Reply(), Entry(3, changed));
    EXPECT_EQ(Read("cli.i05"), Archive(5));  // not yet confirmed

    ASSERT_EQ(Next(4), 0);
    EXPECT_EQ(Reply(), "5");
    EXPECT_EQ(Read("cli.i05"), arc);
    EXPECT_EQ(FileStatusRec.NextRecAgg, 4);
}

TEST_F(UpdateTest, AllRecordsModeSendsWhatFits) {
    struct Case {
        const char* type;
        int len;
        std::string reply;
    } cases[] = {
        {"@", 40, Entry(1, Rec(1)) + Entry(2, Rec(2)) + Entry(3, Rec(3)) + Entry(4, Rec(4)) + Entry(5, Rec(5))},
        {"\x44", 100, Entry(1, Rec(1, 100)) + Entry(2, Rec(2, 100))},  // 0x44: all records, own archive
        {"H", 40, "5"},  // 0x48: bit 0x08 cancels the mode
        {"0", 40, "5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const char* arc_name = (c.type[0] & 0x04) ? "cli.d05" : "cli.dxx";
        Write(arc_name, Archive(5, c.len));
        Write("cli.i05", Archive(5, c.len));
        ASSERT_EQ(First(1, c.type), 0);
        EXPECT_EQ(Reply(), c.reply);
    }
}

// A whole series from an empty image: every request carries what fits, the
// next one confirms it; at the end the image equals the archive.
TEST_F(UpdateTest, SeriesFromAnEmptyImage) {
    const std::string arc = Archive(23, 60) + "tail";  // a trailing part is no record
    Write("cli.dxx", arc);
    long r = 1;
    std::string got;
    ASSERT_EQ(First(1), 0);
    for (int guard = 0; guard < 50 && Reply() != "23"; guard++) {
        // Entries follow each other; each packed record ends with 0x17.
        std::string reply = Reply();
        ASSERT_LE(reply.size(), 255u);
        size_t at = 0;
        while (at < reply.size()) {
            size_t sep = reply.find('\x01', at);
            ASSERT_NE(sep, std::string::npos);
            ASSERT_EQ(std::stol(reply.substr(at, sep - at)), r);
            size_t end = reply.find('\x17', sep) + 1;
            got += Unpack(reply.substr(sep + 1, end - sep - 1));
            at = end;
            r++;
        }
        ASSERT_EQ(Next(r), 0);
    }
    EXPECT_EQ(Reply(), "23");
    EXPECT_EQ(got, arc.substr(0, 23 * 60));
    EXPECT_EQ(Read("cli.i05"), arc.substr(0, 23 * 60));
}

TEST_F(UpdateTest, RequestBeyondTheEndAndRestart) {
    Write("cli.dxx", Archive(5));
    Write("cli.i05", Archive(5));
    ASSERT_EQ(First(99), 0);
    EXPECT_EQ(Reply(), "5");
    EXPECT_EQ(FileStatusRec.NextRecAgg, 6);

    // After a restart only the status record tells where the update stood.
    TipoFileStatusRec kept = FileStatusRec;
    FileStatusRec = TipoFileStatusRec{};
    FileStatusRec.Funzione = kept.Funzione;
    FileStatusRec.File = kept.File;
    FileStatusRec.LenRec = kept.LenRec;
    FileStatusRec.NextRecAgg = 1;
    FileStatusRec.stato = kept.stato;
    std::string arc = Archive(5);
    arc.replace(160, 40, Rec(5, 40, 'Q'));
    Write("cli.dxx", arc);
    ASSERT_EQ(Next(2), 0);
    EXPECT_EQ(Reply(), Entry(5, Rec(5, 40, 'Q')));
}

// Out of time the request sends the next record whatever it holds, so that
// every request makes progress.
TEST_F(UpdateTest, OutOfTimeSendsOneRecord) {
    Write("cli.dxx", Archive(5));
    Write("cli.i05", Archive(5));
    ConfigRec.NumeroSecondiTimeout = 0;
    ASSERT_EQ(First(1), 0);
    EXPECT_EQ(Reply(), Entry(1, Rec(1)));
    ASSERT_EQ(Next(5), 0);
    EXPECT_EQ(Reply(), Entry(5, Rec(5)));
}

// Records whose packed form is longer than the record count by their packed
// size; one that packs beyond a reply fails the request.
TEST_F(UpdateTest, PackedSizeCountsInTheBudget) {
    std::string high(57, '\xE9');
    std::string arc;
    for (int k = 0; k < 3; k++) arc += high + "@\r\n";
    Write("cli.dxx", arc);
    ASSERT_EQ(First(1), 0);
    // Each entry: "k", 0x01, 114 + 1 packed bytes: two fit.
    EXPECT_EQ(Reply(), Entry(1, high + "@\r\n") + Entry(2, high + "@\r\n"));

    std::string wide(200, '\xE9');
    Write("wide.dxx", wide + "@\r\n");
    EXPECT_EQ(FunzAggiornamento(Tx, Request({"W.1", "0wide"}), 5), 1);
    EXPECT_TRUE(Failed());
}

TEST_F(UpdateTest, OverlongRecordsAreRefused) {
    struct Case {
        const char* what;
        int len;
    } cases[] = {
        {"first record over 275 bytes", 276},
        {"record that no reply can hold", 260},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InstallRecordingMainWindow();
        FileStatusRec = TipoFileStatusRec{};
        Write("big.dxx", Archive(3, c.len));
        EXPECT_EQ(FunzAggiornamento(Tx, Request({"W.1", "0big"}), 5), 1);
        EXPECT_TRUE(Failed());
        EXPECT_EQ(Log(), std::vector<std::string>{"Record troppo lungo nel file: big.dxx\n"});
        EXPECT_NE(Text(FileStatusRec.Funzione), "W.");
    }
}

TEST_F(UpdateTest, Failures) {
    Write("cli.dxx", Archive(5));
    Write("norec.dxx", std::string(300, 'x'));
    Write("empty.dxx", "");

    SetText(FileStatusRec.Funzione, "X.");
    EXPECT_EQ(Next(2), 1);
    EXPECT_TRUE(NoTransfer());

    for (const char* name : {"0none", "0norec", "0empty"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(FunzAggiornamento(Tx, Request({"W.1", name}), 5), 1);
        EXPECT_TRUE(Failed());
        EXPECT_EQ(Text(FileStatusRec.Funzione), "X.");
    }
    // The type byte and the name stay as the first request set them.
    EXPECT_EQ(Text(FileStatusRec.File), "empty.dxx");

    EXPECT_EQ(FunzAggiornamento(Tx, Request({"W.0", "0cli"}), 5), 1);
    EXPECT_TRUE(Failed());

    InstallRecordingMainWindow();
    EXPECT_EQ(FunzAggiornamento(Tx, Request({"W.1", "0../cli"}), 5), 1);
    EXPECT_TRUE(Failed());
    EXPECT_TRUE(Logged("Nome di file rifiutato: ../cli.dxx"));
}

// An image that exists but cannot be opened (here a directory of that
// name): records are sent, nothing is recorded, and the final cut fails.
TEST_F(UpdateTest, UnopenableImage) {
    Write("cli.dxx", Archive(2));
    ASSERT_EQ(mkdir(dir.file("cli.i05").c_str(), 0755), 0);
    ASSERT_EQ(First(1), 0);
    EXPECT_EQ(Reply(), Entry(1, Rec(1)) + Entry(2, Rec(2)));
    EXPECT_EQ(Next(3), 1);
    EXPECT_TRUE(Failed());
}

}  // namespace
