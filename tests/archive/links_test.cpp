// Names from a terminal never leave the working directory through symbolic
// links that it holds, and names with control or 8-bit bytes are refused.
#include "archive_fixture.h"

#include "support/outside_links.h"

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>

using namespace zarn::config;
using namespace zarn::status;
using namespace zarn::link;
using namespace zarn::terminal;

namespace {

using LinksTest = ArchiveTest;

// The cast keeps tolower defined for bytes above 0x7F, which are negative where char is signed.
std::string Lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Requests carry the base name and the code under test adds the extension: "ordini.s05" is asked
// for as "ordini", and terminal 5 brings back ".s05".
std::string WithoutExtension(const std::string& name) { return name.substr(0, name.rfind('.')); }

struct RequestKind {
    const char* code;
    std::string file;  // the file the request opens
    std::function<int(const std::string& base)> ask;
};

TEST_F(LinksTest, NoRequestFollowsALinkOutOfTheWorkingDirectory) {
    const std::string content = "outside record@\r\n";
    const std::vector<RequestKind> kinds = {
        {"X.", "clienti.dxx",
         [this](const std::string& base) { return FunzCaricoTotale(Tx, Request({"X.1", "A" + base}), 5); }},
        {"W.", "cli.dxx",
         [this](const std::string& base) { return FunzAggiornamento(Tx, Request({"W.1", "0" + base}), 5); }},
        {"V.", "ordini.s05",
         [this](const std::string& base) {
             return FunzScarico(Tx, Request({"V.1", base, Pack("from the terminal")}), 5);
         }},
    };
    for (const RequestKind& kind : kinds) {
        for (const LinkCase& c : LinkCases()) {
            SCOPED_TRACE(std::string(kind.code) + " " + c.what);
            // Each case gets its own directory, so a link made for one case cannot be met by the
            // next.
            TempDir work;
            work.Enter();
            InstallRecordingMainWindow();
            FileStatusRec = TipoFileStatusRec{};
            // The image names are put outside as well, so a write that reached an image through
            // the link would show in the snapshot, not only one to the requested file.
            OutsideDir out({kind.file, "clienti.i05", "cli.i05"}, content);
            const auto before = out.Snapshot();
            const std::string name = MakeLink(c, out, kind.file);

            int rc = kind.ask(WithoutExtension(name));
            if (c.escapes) {
                EXPECT_EQ(rc, 1);
                EXPECT_TRUE(Failed()) << Reply();
                // The log shows the name folded to lower case, with its extension.
                EXPECT_TRUE(Logged("Nome di file rifiutato: " + Lower(name) + "\n"));
            } else {
                // A link that stays inside must still be served; without this branch, refusing
                // every link would pass.
                EXPECT_EQ(rc, 0);
                EXPECT_FALSE(Failed());
                EXPECT_FALSE(Logged("Nome di file rifiutato"));
            }
            EXPECT_EQ(out.Snapshot(), before);
            // Back to the fixture's directory before work goes out of scope.
            dir.Enter();
        }
    }
}

// The image made from the archive's name is checked as the archive is.
TEST_F(LinksTest, ImageLinkedOutsideIsRefused) {
    OutsideDir out({"clienti.i05"}, "outside image");
    const auto before = out.Snapshot();
    Write("clienti.d05", "ABC@\r\n");
    ASSERT_EQ(symlink((out.path() + "/clienti.i05").c_str(), "clienti.i05"), 0);
    // The literal is split because "\x04c" would be read as the single byte 0x4C. The archive
    // itself is a plain file here, so only the image can cause the refusal.
    EXPECT_EQ(FunzCaricoTotale(Tx, Request({"X.1", "\x04" "clienti"}), 5), 1);
    EXPECT_TRUE(Failed());
    EXPECT_TRUE(Logged("Nome di file rifiutato: clienti.I05\n"));
    Write("cli.dxx", "ABC@\r\n");
    ASSERT_EQ(symlink((out.path() + "/clienti.i05").c_str(), "cli.i05"), 0);
    EXPECT_EQ(FunzAggiornamento(Tx, Request({"W.1", "0cli"}), 5), 1);
    EXPECT_TRUE(Failed());
    EXPECT_TRUE(Logged("Nome di file rifiutato: cli.I05\n"));
    EXPECT_EQ(out.Snapshot(), before);
}

// A refused byte is logged as its decimal value in angle brackets, at least two digits wide: 0x1B
// gives <27>, a tab <09>.
TEST_F(LinksTest, ControlAnd8BitBytesInNamesAreRefused) {
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"x\x1by", "x<27>y"},
        {"caf\xe8", "caf<232>"},
        {"del\x7f", "del<127>"},
        {"tab\tname", "tab<09>name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        InstallRecordingMainWindow();
        EXPECT_EQ(FunzScarico(Tx, Request({"V.1", c.name, Pack("data")}), 1), 1);
        EXPECT_TRUE(Failed());
        EXPECT_EQ(Log(), std::vector<std::string>{"Nome di file rifiutato: " + c.shown + ".s01\n"});
        // The archive really exists under the odd name, so the load fails on the name and not on a
        // missing file. These files are the ones counted at the end.
        Write(c.name + ".dxx", "ABC@\r\n");
        EXPECT_EQ(FunzCaricoTotale(Tx, Request({"X.1", "A" + c.name}), 1), 1);
        EXPECT_TRUE(Failed());
        // The download's refusal is still in the log, so this searches for the line instead of
        // comparing the whole log.
        EXPECT_TRUE(Logged("Nome di file rifiutato: " + c.shown + ".dxx\n"));
    }
    // Nothing but the archives written here.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()),
              long(std::size(cases)));
}

}  // namespace
