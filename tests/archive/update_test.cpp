// "W.": update of an archive by the records that differ from the image.
#include "archive_fixture.h"

#include "util/file_ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <map>

using namespace zarn::util;
using namespace zarn::config;
using namespace zarn::status;
using namespace zarn::link;
using namespace zarn::terminal;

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

// Between two requests of an update the files change under it: each
// request sees its names as they are then, as if it opened them afresh.
TEST_F(UpdateTest, ARequestSeesItsFilesAsTheyAreNow) {
    std::string arc = Archive(5);
    const std::string changed = Rec(3, 40, 'N'), renewed = Rec(4, 40, 'M');
    arc.replace(80, 40, changed);
    std::string next_arc = arc;
    next_arc.replace(120, 40, renewed);
    struct Case {
        const char* what;
        std::function<void()> change;
        int rc;
        std::string reply, image;
    } cases[] = {
        {"archive replaced by rename",
         [&] {
             Write("cli.new", next_arc);
             ASSERT_EQ(rename("cli.new", "cli.dxx"), 0);
         },
         0, Entry(4, renewed), arc.substr(0, 160) + Rec(5)},
        {"image replaced by a link out of the working directory",
         [&] {
             ASSERT_EQ(unlink("cli.i05"), 0);
             ASSERT_EQ(symlink("/etc/hostname", "cli.i05"), 0);
         },
         1, "\x16", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink("cli.i05");
        InstallRecordingMainWindow();
        FileStatusRec = TipoFileStatusRec{};
        Write("cli.dxx", arc);
        Write("cli.i05", Archive(5));
        ASSERT_EQ(First(1), 0);
        ASSERT_EQ(Reply(), Entry(3, changed));
        c.change();
        EXPECT_EQ(Next(4), c.rc);
        EXPECT_EQ(Reply(), c.reply);
        if (c.rc == 0) EXPECT_EQ(Read("cli.i05"), c.image);
        else EXPECT_TRUE(Logged("Nome di file rifiutato: cli.I05\n"));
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

namespace {

// Bytes read from each file through the system call table.
std::map<std::string, long long> read_bytes;
ssize_t CountingPread(int fd, void* buf, size_t n, off_t pos) {
    ssize_t got = RealFileSys.pread(fd, buf, n, pos);
    char link[64], path[512];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t len = readlink(link, path, sizeof path - 1);
    if (got > 0 && len > 0) {
        path[len] = 0;
        const char* base = std::strrchr(path, '/');
        read_bytes[base ? base + 1 : path] += got;
    }
    return got;
}

// Runs a whole series from record 1, the terminal asking each time for the
// record after the last one it got; returns the entries' record numbers.
std::vector<long> Series(UpdateTest& t, const std::function<int(long)>& first, const std::function<int(long)>& next,
                         const std::function<std::string()>& reply) {
    std::vector<long> sent;
    long r = 1;
    int rc = first(r);
    std::string text = reply();
    while (rc == 0 && text.find('\x01') != std::string::npos) {
        long last = 0;
        for (size_t p = 0; (p = text.find('\x01', p)) != std::string::npos; ++p) {
            size_t d = p;
            while (d > 0 && std::isdigit((unsigned char)text[d - 1])) --d;
            last = std::stol(text.substr(d, p - d));
            sent.push_back(last);
        }
        r = last + 1;
        rc = next(r);
        text = reply();
    }
    (void)t;
    return sent;
}

}  // namespace

// A series reads the archive and the image once: what a reply covered is
// not read and compared again when the terminal confirms it (before, the
// confirmation read both files up to the record asked for once more).
TEST_F(UpdateTest, EachFileIsReadOncePerSeries) {
    constexpr int kRecords = 100000;
    std::string arc = Archive(kRecords), img = arc;
    std::vector<long> changed = {kRecords - 40, kRecords - 25, kRecords - 10, kRecords};
    for (long k : changed) arc.replace(size_t(k - 1) * 40, 40, Rec(int(k), 40, 'N'));
    Write("cli.dxx", arc);
    Write("cli.i05", img);
    read_bytes.clear();
    FileSys.pread = CountingPread;
    std::vector<long> sent = Series(*this, [&](long r) { return First(r); }, [&](long r) { return Next(r); },
                                    [&] { return Reply(); });
    FileSys = RealFileSys;
    EXPECT_EQ(sent, changed);
    EXPECT_EQ(Reply(), std::to_string(kRecords));
    EXPECT_EQ(Read("cli.i05"), arc);
    EXPECT_LE(read_bytes["cli.dxx"], long(arc.size()) * 105 / 100);
    EXPECT_LE(read_bytes["cli.i05"], long(img.size()) * 105 / 100);
}

// The image gets what the terminal was sent, even when the PC file changes
// again before the terminal confirms it: the next series then sends the
// newer record, which the terminal does not have.
TEST_F(UpdateTest, TheImageHoldsWhatWasSentWhenThePcFileChangesMeanwhile) {
    std::string arc = Archive(5);
    arc.replace(80, 40, Rec(3, 40, 'N'));
    Write("cli.dxx", arc);
    Write("cli.i05", Archive(5));
    ASSERT_EQ(First(1), 0);
    EXPECT_EQ(Reply(), Entry(3, Rec(3, 40, 'N')));
    std::string newer = arc;
    newer.replace(80, 40, Rec(3, 40, 'M'));
    Write("cli.dxx", newer);
    ASSERT_EQ(Next(4), 0);
    EXPECT_EQ(Reply(), "5");
    EXPECT_EQ(Read("cli.i05"), arc);  // record 3 as sent
    ASSERT_EQ(First(1), 0);
    EXPECT_EQ(Reply(), Entry(3, Rec(3, 40, 'M')));
}

// A request that does not follow the last reply (a repeat, a request for
// another record) compares its span as before.
TEST_F(UpdateTest, ARequestThatDoesNotFollowTheLastReplyIsComparedAgain) {
    std::string arc = Archive(30);
    for (int k : {4, 9, 20}) arc.replace(size_t(k - 1) * 40, 40, Rec(k, 40, 'N'));
    Write("cli.dxx", arc);
    Write("cli.i05", Archive(30));
    ASSERT_EQ(First(1), 0);
    const std::string first_reply = Reply();
    ASSERT_EQ(First(1), 0);  // the terminal repeats its first request
    EXPECT_EQ(Reply(), first_reply);
    ASSERT_EQ(Next(10), 0);  // asks past record 9 although the reply held more
    ASSERT_EQ(Next(31), 0);
    EXPECT_EQ(Reply(), "30");
    std::string expected = Archive(30);
    for (int k : {4, 9}) expected.replace(size_t(k - 1) * 40, 40, Rec(k, 40, 'N'));
    // Records 10 to 30 were confirmed by the request for 31, from the compare.
    expected.replace(size_t(19) * 40, 40, Rec(20, 40, 'N'));
    EXPECT_EQ(Read("cli.i05"), expected);
}
