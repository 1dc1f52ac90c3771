// "X.": global load of an archive in chunks, mirrored into the image.
#include "archive_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <functional>

using namespace zarn::config;
using namespace zarn::status;
using namespace zarn::link;
using namespace zarn::terminal;

namespace {

using LoadTest = ArchiveTest;

std::string Records(int count, int len, char fill = 'r') {
    std::string out;
    for (int k = 1; k <= count; k++) {
        std::string rec(len - 3, fill);
        std::snprintf(rec.data(), rec.size() + 1, "%0*d", len - 3, k);
        rec[0] = fill;
        out += rec + "@\r\n";
    }
    return out;
}

TEST_F(LoadTest, ArchiveEndingInsideARecordEnd) {
    const std::string arc = "ABCDEFGH@\r";
    Write("clienti.d05", arc);
    ASSERT_EQ(FunzCaricoTotale(Tx, Request({"X.1", "Dclienti"}), 5), 0);
    EXPECT_EQ(Unpack(Reply()), arc);
    EXPECT_EQ(Read("clienti.i05"), arc);
    EXPECT_EQ(Text(FileStatusRec.File), "clienti.d05");
    EXPECT_EQ(Text(FileStatusRec.Funzione), "X.");

    ASSERT_EQ(FunzCaricoTotale(Tx, Request({"X.11", ""}), 5), 0);
    EXPECT_EQ(Reply(), "\x18");
    EXPECT_EQ(Read("clienti.i05"), arc);
}

TEST_F(LoadTest, RecordEndIsKeptInOneChunk) {
    struct Case {
        const char* what;
        int before;  // bytes before the record end
        size_t chunk;
        const char* end = "@\r\n";
    } cases[] = {
        {"0x40 at byte 255", 254, 257},
        {"0x40 CR at bytes 254 and 255", 253, 256},
        {"whole ending inside", 252, 255},
        {"0x40 at byte 255, no CR LF after it", 254, 255, "@\rx"},
        {"0x40 CR at bytes 254 and 255, no LF after them", 253, 255, "@\rx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string arc = std::string(c.before, 'a') + c.end + Records(3, 40);
        Write("art.dxx", arc);
        ASSERT_EQ(FunzCaricoTotale(Tx, Request({"X.1", "Aart"}), 2), 0);
        EXPECT_LE(Reply().size(), 255u);
        EXPECT_EQ(Unpack(Reply()), arc.substr(0, c.chunk));
        EXPECT_EQ(Read("art.i02"), arc.substr(0, c.chunk));
    }
}

// A whole series as the terminal runs it, each request naming the byte it
// wants next, across a rebuilt working record (a restart of the driver).
TEST_F(LoadTest, SeriesMirrorsTheArchive) {
    const std::string arc = Records(30, 47);
    Write("art.d03", arc);
    Write("art.i03", std::string(5000, 'j'));  // an old image is replaced
    std::string got;
    long p = 1;
    ASSERT_EQ(FunzCaricoTotale(Tx, Request({"X.1", "\x44" "ART"}), 3), 0);
    for (int guard = 0; guard < 100; guard++) {
        if (Reply() == "\x18") break;
        std::string chunk = Unpack(Reply());
        ASSERT_FALSE(chunk.empty());
        got += chunk;
        p += static_cast<long>(chunk.size());
        EXPECT_EQ(Read("art.i03"), got);
        if (guard == 2) {
            // The driver restarts: only the status record survives.
            TipoFileStatusRec kept = FileStatusRec;
            FileStatusRec = TipoFileStatusRec{};
            FileStatusRec.Funzione = kept.Funzione;
            FileStatusRec.File = kept.File;
        }
        ASSERT_EQ(FunzCaricoTotale(Tx, Request({"X." + std::to_string(p), ""}), 3), 0);
    }
    EXPECT_EQ(got, arc);
    EXPECT_EQ(Read("art.i03"), arc);
}

TEST_F(LoadTest, RepeatedChunkCutsTheImageAfterIt) {
    const std::string arc = Records(20, 40);
    Write("art.dxx", arc);
    ASSERT_EQ(FunzCaricoTotale(Tx, Request({"X.1", "Aart"}), 4), 0);
    ASSERT_EQ(FunzCaricoTotale(Tx, Request({"X.256", ""}), 4), 0);
    EXPECT_EQ(Read("art.i04").size(), 510u);
    // The terminal lost the last reply and asks again for an earlier byte.
    ASSERT_EQ(FunzCaricoTotale(Tx, Request({"X.41", ""}), 4), 0);
    EXPECT_EQ(Unpack(Reply()), arc.substr(40, 255));
    EXPECT_EQ(Read("art.i04"), arc.substr(0, 295));
}

// Between two chunks the files change under the series: each chunk sees
// its names as they are then, as if it opened them afresh.
TEST_F(LoadTest, AChunkSeesItsFilesAsTheyAreNow) {
    const std::string arc = Records(20, 40), renewed = Records(20, 40, 'n');
    struct Case {
        const char* what;
        std::function<void()> change;
        std::function<void(int rc, const std::string& chunk)> check;
    } cases[] = {
        {"archive replaced by rename",
         [&] {
             Write("art.new", renewed);
             ASSERT_EQ(rename("art.new", "art.dxx"), 0);
         },
         [&](int rc, const std::string& chunk) {
             ASSERT_EQ(rc, 0);
             EXPECT_EQ(chunk, renewed.substr(255, chunk.size()));
             EXPECT_EQ(Read("art.i04"), arc.substr(0, 255) + chunk);
         }},
        {"image removed",
         [&] { ASSERT_EQ(unlink("art.i04"), 0); },
         [&](int rc, const std::string& chunk) {
             ASSERT_EQ(rc, 0);
             EXPECT_EQ(chunk, arc.substr(255, chunk.size()));
             ASSERT_TRUE(Exists("art.i04"));  // made again, and not filled with bytes never sent
             EXPECT_EQ(Read("art.i04"), "");
         }},
        {"image replaced by a link out of the working directory",
         [&] {
             ASSERT_EQ(unlink("art.i04"), 0);
             ASSERT_EQ(symlink("/etc/hostname", "art.i04"), 0);
         },
         [&](int rc, const std::string&) {
             EXPECT_EQ(rc, 1);
             EXPECT_TRUE(Failed());
             EXPECT_TRUE(Logged("Nome di file rifiutato: art.I04\n"));
         }},
        {"archive removed",
         [&] { ASSERT_EQ(unlink("art.dxx"), 0); },
         [&](int rc, const std::string&) {
             EXPECT_EQ(rc, 1);
             EXPECT_TRUE(Failed());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink("art.i04");
        InstallRecordingMainWindow();
        FileStatusRec = TipoFileStatusRec{};
        Write("art.dxx", arc);
        ASSERT_EQ(FunzCaricoTotale(Tx, Request({"X.1", "Aart"}), 4), 0);
        ASSERT_EQ(Unpack(Reply()), arc.substr(0, 255));
        ASSERT_EQ(FunzCaricoTotale(Tx, Request({"X.1", ""}), 4), 0);  // the series goes on
        c.change();
        int rc = FunzCaricoTotale(Tx, Request({"X.256", ""}), 4);
        c.check(rc, rc == 0 ? Unpack(Reply()) : std::string());
    }
}

TEST_F(LoadTest, Failures) {
    Write("art.dxx", Records(2, 40));
    SetText(FileStatusRec.File, "keep.dxx");

    // Missing archive: nothing changes.
    EXPECT_EQ(FunzCaricoTotale(Tx, Request({"X.1", "Anone"}), 4), 1);
    EXPECT_TRUE(Failed());
    EXPECT_EQ(Text(FileStatusRec.File), "keep.dxx");
    EXPECT_FALSE(Exists("none.i04"));

    // A continuation without a global load in progress.
    for (const char* funz : {"", "W.", "V.", "Z."}) {
        SCOPED_TRACE(funz);
        SetText(FileStatusRec.Funzione, funz);
        EXPECT_EQ(FunzCaricoTotale(Tx, Request({"X.41", ""}), 4), 1);
        EXPECT_TRUE(NoTransfer());
        EXPECT_EQ(Text(FileStatusRec.Funzione), funz);
    }

    // A position beyond the end plus one.
    InstallRecordingMainWindow();
    EXPECT_EQ(FunzCaricoTotale(Tx, Request({"X.82", "Aart"}), 4), 1);
    EXPECT_TRUE(Failed());
    EXPECT_EQ(Log(), std::vector<std::string>{"Offset errato nel file: art.dxx\n"});
    EXPECT_EQ(Text(FileStatusRec.File), "art.dxx");
    EXPECT_EQ(Text(FileStatusRec.Funzione), "Z.");
}

TEST_F(LoadTest, NamesOutsideTheWorkingDirectoryAreRefused) {
    TempDir outside;
    WriteFileBytes(outside.file("secret.dxx"), "secret@\r\n");
    const std::string rel = "../" + outside.path().substr(outside.path().rfind('/') + 1) + "/secret";
    for (const std::string& name : {rel, outside.path() + "/secret", std::string("../../etc/passwd"), std::string("x/../../secret")}) {
        SCOPED_TRACE(name);
        InstallRecordingMainWindow();
        FileStatusRec = TipoFileStatusRec{};
        EXPECT_EQ(FunzCaricoTotale(Tx, Request({"X.1", "A" + name}), 4), 1);
        EXPECT_TRUE(Failed());
        EXPECT_TRUE(Logged("Nome di file rifiutato: "));
        EXPECT_EQ(Text(FileStatusRec.File), "");
    }
    // A continuation whose record names such a file is refused the same way.
    SetText(FileStatusRec.Funzione, "X.");
    SetText(FileStatusRec.File, rel + ".dxx");
    EXPECT_EQ(FunzCaricoTotale(Tx, Request({"X.1", ""}), 4), 1);
    EXPECT_TRUE(Failed());
    // Nothing was read from or created next to the secret.
    EXPECT_EQ(ReadFileBytes(outside.file("secret.dxx")), "secret@\r\n");
    EXPECT_FALSE(PathExists(outside.file("secret.i04")));
}

}  // namespace
