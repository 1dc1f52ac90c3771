// "V.": download of a file from the terminal into the working directory.
#include "archive_fixture.h"

#include <cstdio>

using namespace zarn::config;
using namespace zarn::status;
using namespace zarn::link;
using namespace zarn::terminal;

namespace {

using DownloadTest = ArchiveTest;

TEST_F(DownloadTest, HeadReplacesThenBodiesAppend) {
    std::string first;
    for (int i = 0; i < 100; i++) first.push_back(static_cast<char>(i % 7 == 6 ? '\xE8' : 'a' + i % 26));
    const std::string second = "second piece @\r\n";
    Write("ordini.s05", std::string(300, 'o'));

    ASSERT_EQ(FunzScarico(Tx, Request({"V.1", "ORDINI", Pack(first)}), 5), 0);
    EXPECT_EQ(Reply(), "\x18");
    EXPECT_EQ(Read("ordini.s05"), first);
    EXPECT_EQ(Text(FileStatusRec.File), "ordini.s05");
    EXPECT_EQ(Text(FileStatusRec.Funzione), "V.");

    ASSERT_EQ(FunzScarico(Tx, Request({"V.101", Pack(second)}), 5), 0);
    EXPECT_EQ(Reply(), "\x18");
    EXPECT_EQ(Read("ordini.s05"), first + second);

    // A gap is refused and the file stays as it was.
    EXPECT_EQ(FunzScarico(Tx, Request({"V.500", Pack("late")}), 5), 1);
    EXPECT_TRUE(Failed());
    EXPECT_EQ(Read("ordini.s05"), first + second);
    // A repeated body overwrites in place.
    ASSERT_EQ(FunzScarico(Tx, Request({"V.101", Pack("SECOND")}), 5), 0);
    EXPECT_EQ(Read("ordini.s05"), first + "SECOND piece @\r\n");
}

// Between two bodies the PC file is replaced (an application put another
// in its place by rename): the next body goes into the file the name names.
TEST_F(DownloadTest, ABodyGoesIntoTheFileTheNameNamesNow) {
    ASSERT_EQ(FunzScarico(Tx, Request({"V.1", "ORDINI", Pack("head piece")}), 5), 0);
    ASSERT_EQ(FunzScarico(Tx, Request({"V.11", Pack("first body")}), 5), 0);
    ASSERT_EQ(Read("ordini.s05"), "head piecefirst body");
    const std::string other(20, 'x');
    Write("ordini.new", other);
    ASSERT_EQ(rename(dir.file("ordini.new").c_str(), dir.file("ordini.s05").c_str()), 0);
    ASSERT_EQ(FunzScarico(Tx, Request({"V.21", Pack("second body")}), 5), 0);
    EXPECT_EQ(Reply(), "\x18");
    EXPECT_EQ(Read("ordini.s05"), other + "second body");
}

TEST_F(DownloadTest, HeadWithEmptyDataEndsWithTheSeparator) {
    // "V.1", name, then the separator and nothing: a head with no data.
    ASSERT_EQ(FunzScarico(Tx, Request({"V.1", "vuoto", ""}, true), 7), 0);
    EXPECT_TRUE(Exists("vuoto.s07"));
    EXPECT_EQ(Read("vuoto.s07"), "");
}

TEST_F(DownloadTest, Failures) {
    // No parameter 1.
    EXPECT_EQ(FunzScarico(Tx, Request({"V.1"}), 5), 1);
    EXPECT_TRUE(Failed());

    // A body without a download in progress.
    for (const char* funz : {"", "X.", "W.", "Z."}) {
        SCOPED_TRACE(funz);
        SetText(FileStatusRec.Funzione, funz);
        EXPECT_EQ(FunzScarico(Tx, Request({"V.1", Pack("data")}), 5), 1);
        EXPECT_TRUE(NoTransfer());
    }

    // A head for a later position of a missing file leaves nothing behind.
    EXPECT_EQ(FunzScarico(Tx, Request({"V.50", "nuovo", Pack("data")}), 5), 1);
    EXPECT_TRUE(Failed());
    EXPECT_FALSE(Exists("nuovo.s05"));
    EXPECT_EQ(Text(FileStatusRec.Funzione), "Z.");
}

TEST_F(DownloadTest, NamesOutsideTheWorkingDirectoryAreRefused) {
    TempDir outside;
    const std::string leaf = outside.path().substr(outside.path().rfind('/') + 1);
    const std::string names[] = {"../" + leaf + "/x", outside.path() + "/x", "a/../../" + leaf + "/x",
                                 "..\\" + leaf + "\\x", std::string(82, 'n')};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        InstallRecordingMainWindow();
        FileStatusRec = TipoFileStatusRec{};
        EXPECT_EQ(FunzScarico(Tx, Request({"V.1", name, Pack("evil")}), 5), 1);
        EXPECT_TRUE(Failed());
        EXPECT_TRUE(Logged("Nome di file rifiutato: "));
        EXPECT_EQ(Text(FileStatusRec.File), "");
    }
    // A body continuing a record that names such a file.
    SetText(FileStatusRec.Funzione, "V.");
    SetText(FileStatusRec.File, "../" + leaf + "/x.s05");
    EXPECT_EQ(FunzScarico(Tx, Request({"V.1", Pack("evil")}), 5), 1);

    EXPECT_FALSE(PathExists(outside.file("x.s05")));
    EXPECT_FALSE(PathExists(outside.file("x")));
    EXPECT_FALSE(PathExists(dir.file("a")));
}

}  // namespace
