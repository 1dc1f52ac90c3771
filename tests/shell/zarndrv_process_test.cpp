// The real zarndrv, headless, in a temporary working directory with its own
// DDE namespace: start-up output, failed initialisations, one instance,
// and the close on SIGTERM.
#include "support/odd_files.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <string>

namespace {

constexpr int kExitConfiguration = 78;
const std::string kBanner31 = "DUZUDOV: Programma di comunicazione tra PC e Terminali Versione 3.05\n";
// The tests take this line as the sign that start-up is complete, and its absence as proof that
// the line was never opened.
const std::string kOpened = "... OK: Linea di comunicazione aperta *** ATTIVARE I TERMINALI ***\n";

// The driver runs as a separate process, so these tests judge it only by its output, its exit
// code, the files it leaves and what passes over the pseudo-terminal.
class ZarndrvProcess : public ::testing::Test {
protected:
    // The mode matters: the driver refuses a namespace that group or others can enter.
    void SetUp() override { ASSERT_EQ(mkdir(dde_dir().c_str(), 0700), 0); }
    std::string dde_dir() const { return work.file("dde"); }
    std::vector<std::string> Env() const { return {"ZARN_DDE_DIR=" + dde_dir()}; }
    // Points COM1 at the test's pseudo-terminal and appends the extra clauses, each of which
    // brings its own newline. Call it before Start, as the driver reads the file while starting.
    void Config(const std::string& extra) {
        WriteFileBytes(work.file("config.neb"), "COM = 1,9600,N,7,1\nCOM1 = " + pty.slave_path() + "\n" + extra);
    }
    // Arguments given here replace --headless, they are not added to it. The process starts in the
    // work directory, where Config puts config.neb.
    std::unique_ptr<Process> Start(std::vector<std::string> args = {"--headless"}) {
        return std::make_unique<Process>(BuiltProgram("zarndrv"), args, work.path(), Env());
    }
    TempDir work;
    Pty pty;
};

TEST_F(ZarndrvProcess, RunsUntilSigtermThenClosesWithExitZero) {
    Config("");
    auto p = Start();
    ASSERT_TRUE(p->WaitForStdout(kOpened, 5000)) << p->Stdout() << p->Stderr();
    // rfind with position 0 matches only at the very beginning, so nothing may be printed ahead of
    // the banner.
    EXPECT_EQ(p->Stdout().rfind(kBanner31 +
                                    "Consente il trasferimento del software e degli archivi\n"
                                    "da e verso i terminali tramite la libreria ZARN\n"
                                    "Trasmette i messaggi interattivi tramite protocollo DDE.\n",
                                0),
              0u);
    EXPECT_TRUE(PathExists(dde_dir() + "/zarndrv"));  // the service is registered

    // A frame's Rx line reaches the pipe as soon as it is logged.
    pty.Write("3A\r");
    // The newline in front makes this match a complete line, not the tail of a longer one.
    EXPECT_TRUE(p->WaitForStdout("\nRx #1  [3]: <3A>\n", 3000)) << p->Stdout();

    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(5000), 0);
    EXPECT_FALSE(PathExists(dde_dir() + "/zarndrv"));  // withdrawn at shutdown
    EXPECT_EQ(p->Stderr(), "");
}

TEST_F(ZarndrvProcess, SigintClosesTooAndZarnUserOfFifteenIsAccepted) {
    // Fifteen letters are the longest name accepted; the table of failed starts below has the same
    // clause with sixteen.
    Config("ZARNUSER = abcdefghijklmno\n");
    auto p = Start();
    ASSERT_TRUE(p->WaitForStdout(kOpened, 5000)) << p->Stderr();
    p->Signal(SIGINT);
    EXPECT_EQ(p->Wait(5000), 0);
}

TEST_F(ZarndrvProcess, ASecondInstanceSaysWhoRunsAndEndsAtOnce) {
    Config("");
    auto first = Start();
    ASSERT_TRUE(first->WaitForStdout(kOpened, 5000));
    auto second = Start();
    // Finding a driver already running is not treated as a failure: the exit code is 0, and the
    // explanation goes to standard error.
    EXPECT_EQ(second->Wait(5000), 0);
    // The second instance ends before it prints even the banner.
    EXPECT_EQ(second->Stdout(), "");
    EXPECT_EQ(second->Stderr(), "zarndrv: a driver already runs in the DDE namespace " + dde_dir() + " (pid " +
                                    std::to_string(first->pid()) + ")\n");
    // The refused start must leave the first driver working, and still able to close normally.
    EXPECT_TRUE(first->Running());
    first->Signal(SIGTERM);
    EXPECT_EQ(first->Wait(5000), 0);
}

// A configuration that cannot work ends with 78, which the unit does not
// restart on; a device that is not there (yet) with 1, which it does.
TEST_F(ZarndrvProcess, FailedInitialisationShowsItsBoxAndExitsNonZero) {
    // Shared by all the rows where the port does not open. The box is the same for a missing
    // device and a malformed name, so only the exit code and the log line tell them apart.
    const std::string no_port = "[ZARNDRV INIT ERROR!] Errore nell' apertura della sessione Zarn. Impossibile continuare: "
                                "la porta seriale non risponde\n";
    const struct {
        const char* name;
        std::string config;  // empty: no config.neb at all
        std::string box;
        int code;
        // Rows that give no log keep the empty string, which find locates at position 0, so the
        // check on standard output passes for them.
        std::string log = "";  // a line of standard output
    } cases[] = {
        {"ZARNUSER of 16", "ZARNUSER = abcdefghijklmnop\n",
         "[ZARNDRV INIT ERROR!] Too many chars in ZARNUSER clause: max 15!\n", kExitConfiguration},
        {"DEBUGGER of 80", "DEBUGGER = " + std::string(80, 'd') + "\n",
         "[ZARNDRV INIT ERROR!] Too many chars in DEBUGGER clause: max 79!\n", kExitConfiguration},
        {"no configuration file", "",
         "[ZARNDRV INIT ERROR!] Errore nell' apertura della sessione Zarn. Impossibile continuare: \n", kExitConfiguration},
        {"bad COM", "COM = 1,9600,X,7,1\n",
         "[ZARNDRV INIT ERROR!] Errore nell' apertura della sessione Zarn. Impossibile continuare: "
         "i parametri della seriale sono errati\n",
         kExitConfiguration},
        {"program files missing", "COM = 1,9600,N,7,1\nP0 = 0-3:missing\n",
         "[ZARNDRV INIT ERROR!] Errore nell' apertura della sessione Zarn. Impossibile continuare: ", kExitConfiguration},
        {"port missing", "COM = 2,9600,N,7,1\nCOM2 = /dev/no-such-tty\n", no_port, 1,
         "/dev/no-such-tty: No such file or directory\n"},
        {"remote name without port", "COM = 1,9600,N,7,1\nCOM1 = tcp://host\n", no_port, kExitConfiguration,
         "tcp://host: malformed line name: no port (HOST:PORT)\n"},
        {"unknown scheme", "COM = 1,9600,N,7,1\nCOM1 = ssh://host:22\n", no_port, kExitConfiguration,
         "ssh://host:22: malformed line name: unknown scheme: a remote line is rfc2217://HOST:PORT or "
         "tcp://HOST:PORT\n"},
        {"unclosed bracket", "COM = 1,9600,N,7,1\nCOM1 = rfc2217://[::1:4001\n", no_port, kExitConfiguration,
         "rfc2217://[::1:4001: malformed line name: the IPv6 address has no closing ']'"},
    };
    for (const auto& c : cases) {
        // The working directory is shared by all the cases, so the file written by the previous
        // one has to be removed, not just left unwritten.
        if (c.config.empty())
            std::remove(work.file("config.neb").c_str());
        else
            WriteFileBytes(work.file("config.neb"), c.config);
        auto p = Start();
        EXPECT_EQ(p->Wait(5000), c.code) << c.name;
        // The box is searched for as a part of standard error, which lets the missing program
        // files row stop before the reason.
        EXPECT_NE(p->Stderr().find(c.box), std::string::npos) << c.name << ": " << p->Stderr();
        EXPECT_EQ(p->Stdout().find(kOpened), std::string::npos) << c.name;
        EXPECT_NE(p->Stdout().find(c.log), std::string::npos) << c.name << ": " << p->Stdout();
        if (c.code == kExitConfiguration) {
            // A configuration error must not be logged as a missing file as well; among these rows
            // that text belongs to the absent device, which ends with 1.
            EXPECT_EQ(p->Stdout().find("No such file or directory"), std::string::npos) << c.name << ": " << p->Stdout();
        }
    }
}

TEST_F(ZarndrvProcess, NamespaceOpenToOthersStopsTheServer) {
    Config("");
    // SetUp made the directory 0700; opening it to the group alone is enough for the refusal.
    ASSERT_EQ(chmod(dde_dir().c_str(), 0770), 0);
    auto p = Start();
    EXPECT_EQ(p->Wait(5000), 1);
    EXPECT_EQ(p->Stderr(), "zarndrv: the DDE namespace " + dde_dir() +
                               " is open to group or others (mode 0770); it must be mode 0700\n"
                               "[zarndrv] Could not initialize server!\n");
    // The namespace is checked before the banner is printed.
    EXPECT_EQ(p->Stdout(), "");
}

TEST_F(ZarndrvProcess, HelpVersionAndBadOptions) {
    // No config.neb is written in this test: these options are answered before a configuration is
    // needed.
    auto help = Start({"--help"});
    EXPECT_EQ(help->Wait(5000), 0);
    EXPECT_EQ(help->Stdout().rfind("Usage: zarndrv", 0), 0u);
    auto version = Start({"--version"});
    EXPECT_EQ(version->Wait(5000), 0);
    EXPECT_EQ(version->Stdout().rfind("zarndrv ", 0), 0u);
    auto bad = Start({"--bogus"});
    // A bad option has a code of its own, apart from 1 for a failed start and 78 for a bad
    // configuration.
    EXPECT_EQ(bad->Wait(5000), 2);
    EXPECT_NE(bad->Stderr().find("unknown option '--bogus'"), std::string::npos);
}

// The driver's own files, the status file in the working directory and the
// lock file in the DDE namespace, as a link or a special file: the start-up
// is refused with why, and never hangs (a FIFO once blocked it for good).
TEST_F(ZarndrvProcess, OwnFileThatIsALinkOrSpecialStopsTheStartUp) {
    Config("");
    TempDir outside;
    // Lies outside the driver's directories and is what a link points to, so a driver that
    // followed the link would change this file.
    const std::string target = outside.file("precious");
    const struct {
        std::string path;
        // Stops after "is "; the kind of file found and the advice are added for each odd file
        // below.
        std::string message;
    } places[] = {
        {work.file("zarnsts.tmp"), "zarndrv: cannot start: the status file zarnsts.tmp is "},
        {dde_dir() + "/zarndrv.lock", "zarndrv: cannot start: the lock file " + dde_dir() + "/zarndrv.lock is "},
    };
    for (const auto& place : places) {
        for (const OddFile& odd : OddFiles()) {
            SCOPED_TRACE(place.path + ": " + odd.what);
            WriteFileBytes(target, "precious");
            std::remove(place.path.c_str());  // a lock file left by an earlier start
            // Some kinds cannot be made on every system; those are reported and skipped, not
            // counted as failures.
            if (!odd.make(place.path, target)) {
                std::printf("skipped: cannot make %s here\n", odd.what);
                continue;
            }
            auto p = Start();
            EXPECT_EQ(p->Wait(30000), 1) << p->Stdout();  // -1 would be a hang
            // A link is named as such whatever it points to; everything else gets the general
            // wording.
            const std::string kind = odd.is_link ? "a symbolic link" : "not a regular file";
            EXPECT_EQ(p->Stderr(), place.message + kind + "; remove it and start again\n");
            // Together with the next check, shows that the refusal came before anything was
            // written through the link or beside its target.
            EXPECT_EQ(ReadFileBytes(target), "precious");
            EXPECT_FALSE(PathExists(target + ".new"));
            std::remove(place.path.c_str());  // rmdir too
        }
    }
    // Both places free again: the driver starts.
    auto p = Start();
    // The refusals leave nothing behind that blocks a later start once the odd files are gone.
    ASSERT_TRUE(p->WaitForStdout(kOpened, 5000)) << p->Stderr();
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(5000), 0);
}

}  // namespace
