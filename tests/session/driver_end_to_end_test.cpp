// The real driver, headless, on a pseudo-terminal: start-up with and without
// its files, the network controller's questions, bad terminal numbers, an
// interactive message up to the PC side, and a restart.
#include "status/status_file.h"
#include "support/line_frames.h"
#include "support/object_file_writer.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

using namespace zarn::status;

namespace {

// The driver prints this on stdout when start-up is complete; tests wait for it before they write
// to the line.
const char kReady[] = "ATTIVARE I TERMINALI";
// Start of the message on stderr when start-up fails; the detail follows directly.
const char kInitBox[] = "[ZARNDRV INIT ERROR!] Errore nell' apertura della sessione Zarn. Impossibile continuare: ";

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Moves on by one character, so overlapping matches count too: "aa" is found twice in "aaa".
    // The text looked for must not be empty.
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Runs the built driver in the directory work, with dde as the directory it shares with the PC
// side. Config has to come before Start, because it creates the terminal and writes its path to
// config.neb. Both directories last for the whole test, so a second start finds the files left by
// the first.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ObjectFileSpec s;
        s.functions = {"f0", "f1"};
        WriteObjectFile(work.file("prog.obj"), s);
    }
    // Every start takes a fresh pseudo-terminal: one keeps the settings of
    // its last opener, and the kernel refuses 7 data bits a second time.
    void Config(const std::string& lines) {
        pty = std::make_unique<Pty>();
        // COM1 is added straight after the given lines, so they must end with a newline.
        WriteFileBytes(work.file("config.neb"), lines + "COM1 = " + pty->slave_path() + "\n");
    }
    std::unique_ptr<Process> Start() {
        return std::make_unique<Process>(BuiltProgram("zarndrv"), std::vector<std::string>{"--headless"},
                                         work.path(), std::vector<std::string>{"ZARN_DDE_DIR=" + dde.path()});
    }
    std::unique_ptr<Process> StartReady() {
        auto p = Start();
        // A failure here does not stop the test, since ASSERT macros cannot be used in a function
        // that returns a value. The output is printed to show why the driver did not get ready.
        EXPECT_TRUE(p->WaitForStdout(kReady, 5000)) << p->Stdout() << p->Stderr();
        return p;
    }
    // Returns the exit code; the tests expect 0, so the driver has to end in an orderly way on
    // SIGTERM.
    static int Stop(Process& p) {
        p.Signal(SIGTERM);
        return p.Wait(5000);
    }
    TempDir work, dde;
    std::unique_ptr<Pty> pty;
};

// Terminals 0 to 9 use prog.src, whose object file is the prog.obj written by SetUp. ABC is the
// value the network controller asks for.
const char kConfig[] = "V = 3\nSTX = 0\nCOM = 1,9600,N,8,1\nP0 = 0-9:prog.src\nABC = 7\n";

}  // namespace

TEST_F(DriverTest, StartUpCreatesTheStatusFileOnce) {
    Config(kConfig);
    auto p = StartReady();
    EXPECT_EQ(ReadFileBytes(work.file("zarnsts.tmp")).size(), 122960u);
    EXPECT_EQ(Count(p->Stdout(), "File di stato NON esiste! Creazione..."), 1u);
    ASSERT_EQ(Stop(*p), 0);

    Config(kConfig);
    auto again = StartReady();
    EXPECT_EQ(Count(again->Stdout(), "File di stato NON esiste!"), 0u);
    EXPECT_EQ(Stop(*again), 0);
}

TEST_F(DriverTest, NetworkControllerAndBadTerminals) {
    Config(kConfig);
    auto p = StartReady();

    pty->Write("/ABC\r");
    EXPECT_EQ(pty->ReadUntilSuffix("\r", 2000), "/7\r");
    // The check character is the XOR of the message text without the carriage return: '/', 'A',
    // 'B' and 'C' give 'o'. A framed question gets a framed answer, even with STX = 0.
    char check = char('/' ^ 'A' ^ 'B' ^ 'C');
    pty->Write(std::string("\x1E/ABC\r") + check + "\x1F");
    EXPECT_EQ(pty->ReadUntilSuffix("\x1F", 2000), std::string("\x1E/7\r") + char('/' ^ '7') + "\x1F");

    // None of these four gets an answer. The terminal number is the first character minus '0': '.'
    // gives 46 - 48 = -2, and \x80, taken as signed, gives -128 - 48 = -176. Waiting for the
    // message of the last one means the others have been handled before the counts below.
    pty->Write("/Ripeto\r/XYZ\r.HELLO\r\x80HELLO\r");
    EXPECT_TRUE(p->WaitForStdout("Numero di terminale errato: -176", 3000)) << p->Stdout();
    EXPECT_EQ(pty->ReadFor(500), "");
    std::string out = p->Stdout();
    EXPECT_EQ(Count(out, "Numero di terminale errato: -02"), 1u);
    EXPECT_EQ(Count(out, "** Setup di NEB **"), 2u);  // the two ABC questions only
    EXPECT_EQ(Stop(*p), 0);
}

TEST_F(DriverTest, InteractiveMessageReachesThePcSide) {
    Config(kConfig);
    auto p = StartReady();
    // The PC application: watches "rxfile" and prints what the driver offers.
    Process user(BuiltProgram("tools/zarn-dde"), {"user", "--count", "1", "--wait", "3000"}, work.path(),
                 {"ZARN_DDE_DIR=" + dde.path()});
    // The watch must be in place before the message is sent, or it could be offered while nobody
    // listens.
    ASSERT_TRUE(user.WaitForStderr("watching zarndrv/vud/rxfile", 5000)) << user.Stderr();

    pty->Write("7HELLO\x01X\r");
    ASSERT_TRUE(p->WaitForStdout("RX: [07]HELLO<01>X<13>", 3000)) << p->Stdout();
    EXPECT_EQ(user.Wait(5000), 0) << user.Stderr();
    std::string fields;
    // The message brings two separators of its own, and the driver fills up to 16, so 14 more
    // follow "X".
    for (int i = 2; i < 16; ++i) fields += "<01>";
    EXPECT_EQ(user.Stdout(), "7<01>HELLO<01>X" + fields + "\n");
    EXPECT_EQ(pty->ReadFor(300), "");
    EXPECT_EQ(Stop(*p), 0);
}

// What a PC application sends goes to the terminal (or the network
// controller) its first byte names; a first byte that names neither is
// refused with a log line and nothing reaches the line.
TEST_F(DriverTest, TextsFromThePcApplicationReachOnlyTerminals) {
    Config(kConfig);
    auto p = StartReady();
    Process user(BuiltProgram("tools/zarn-dde"), {"user", "--wait", "3000"}, work.path(),
                 {"ZARN_DDE_DIR=" + dde.path()});
    ASSERT_TRUE(user.WaitForStderr("advise loop started on txfile", 5000)) << user.Stderr();
    const struct {
        const char* name;
        std::string input;  // a line of zarn-dde's input
        std::string line;   // what the line carries; empty: refused
        std::string shown;  // the first byte as the refusal shows it
    } cases[] = {
        {"terminal 3", "3OK<01>A", "3OK\x01" "A\r", ""},
        {"terminal 0", "0OK", "0OK\r", ""},
        {"terminal 79", "<127>OK", "\x7FOK\r", ""},
        {"network controller", "/ATH1", "/ATH1\r", ""},
        {"a NAK alone", "<21>", "", "<21>"},
        {"below '/'", ".X", "", "."},
        {"past 79", "<128>X", "", "<128>"},
        {"control byte with text", "<01>OK", "", "<01>"},
    };
    for (const auto& c : cases) {
        user.WriteStdin(c.input + "\n");
        if (!c.line.empty()) {
            EXPECT_EQ(pty->ReadUntilSuffix("\r", 3000), c.line) << c.name;
            continue;
        }
        std::string refusal = "Testo dal DDE rifiutato: il primo byte " + c.shown + " non e' un numero di terminale";
        EXPECT_TRUE(p->WaitForStdout(refusal, 3000)) << c.name << "\n" << p->Stdout();
        EXPECT_EQ(pty->ReadFor(300), "") << c.name;
    }
    user.CloseStdin();
    EXPECT_EQ(user.Wait(5000), 0) << user.Stderr();
    EXPECT_EQ(Stop(*p), 0);
}

TEST_F(DriverTest, RestartKeepsStatusRecordsButTheProgramNames) {
    Config(kConfig);
    auto p = StartReady();
    // Stopped before the file is edited, so that the driver cannot write to it in between.
    ASSERT_EQ(Stop(*p), 0);

    std::string file = ReadFileBytes(work.file("zarnsts.tmp"));
    ASSERT_EQ(file.size(), 122960u);
    TipoFileStatusRec r{};
    // Record 2 belongs to terminal 2, inside the group 0-9. It is decoded and changed rather than
    // built anew, so the fields not set here keep what the driver wrote.
    DecodeStatusRec(reinterpret_cast<const unsigned char*>(file.data()) + 2 * StatusRecSize, r);
    std::snprintf(r.Funzione.data(), r.Funzione.size(), "W.");
    std::snprintf(r.File.data(), r.File.size(), "clienti.d02");
    r.LenRec = 40;
    r.NextRecAgg = 17;
    r.stato = 0x44;
    r.ProVUD = 3;
    std::snprintf(r.bakt.data(), r.bakt.size(), "saved");
    EncodeStatusRec(r, reinterpret_cast<unsigned char*>(file.data()) + 2 * StatusRecSize);
    WriteFileBytes(work.file("zarnsts.tmp"), file);

    WriteObjectFile(work.file("next.obj"), ObjectFileSpec{});
    Config("V = 1\nCOM = 1,9600,N,8,1\nP0 = 0-9:next.src\n");
    auto again = StartReady();
    ASSERT_EQ(Stop(*again), 0);

    std::string after = ReadFileBytes(work.file("zarnsts.tmp"));
    ASSERT_EQ(after.size(), 122960u);
    std::snprintf(r.FileObj.data(), r.FileObj.size(), "next.obj");
    std::snprintf(r.FileOb3.data(), r.FileOb3.size(), "next.ob3");
    // r still holds the edited values, with only the two program names replaced by those derived
    // from next.src. Comparing the encoded bytes of the whole record catches a change in any other
    // field.
    std::string want(StatusRecSize, '\0');
    EncodeStatusRec(r, reinterpret_cast<unsigned char*>(want.data()));
    EXPECT_EQ(after.substr(2 * StatusRecSize, StatusRecSize), want);
    // Terminals outside the group are untouched.
    EXPECT_EQ(after.substr(10 * StatusRecSize), file.substr(10 * StatusRecSize));
}

TEST_F(DriverTest, StartUpFailures) {
    struct {
        const char* what;
        std::string config;  // empty: no config.neb at all
        std::vector<std::string> stdout_lines;
        std::string detail;
    } cases[] = {
        {"no config.neb", "", {"Manca il file di configurazione:  config.neb"}, ""},
        {"COM refused", "V = 1\nCOM = 1,9700,N,8,1\n", {}, "i parametri della seriale sono errati"},
        {"program files missing",
         "V = 1\nCOM = 1,9600,N,8,1\nP0 = 1-3:nope.src\n",
         {"nope.ob3 :questo file non esiste!", "nope.obj :questo file non esiste!"},
         "manca il file oggetto per i terminali"},
        {"port not opened", "V = 1\nCOM = 2,9600,N,8,1\nCOM2 = /nonexistent/tty\n", {},
         "la porta seriale non risponde"},
    };
    for (auto& c : cases) {
        // Removed first, so that the case without a configuration does not find an old one. The
        // Config helper is not used because it would add a working COM1.
        std::remove(work.file("config.neb").c_str());
        if (!c.config.empty()) WriteFileBytes(work.file("config.neb"), c.config);
        auto p = Start();
        int rc = p->Wait(5000);
        EXPECT_NE(rc, 0) << c.what;
        // Wait gives -1 when the process has not ended in time, which would otherwise pass as a
        // failure code.
        EXPECT_NE(rc, -1) << c.what << ": still running";
        for (const std::string& l : c.stdout_lines) EXPECT_NE(p->Stdout().find(l + "\n"), std::string::npos) << c.what << ": " << l;
        EXPECT_NE(p->Stderr().find(std::string(kInitBox) + c.detail + "\n"), std::string::npos)
            << c.what << "\n" << p->Stderr();
    }
}

// A frame's check byte may be 0x15, the value of a NAK: a question, a
// request and an interactive message whose check is 0x15 are each taken
// and answered.
TEST_F(DriverTest, FramesWhoseCheckIsTheNakValue) {
    auto check = [](const std::string& text) {
        unsigned char c = 0;
        for (unsigned char b : text) c ^= b;
        return c;
    };
    const std::string question = "/AB9", request = std::string("KB.0\x02"), message = "7HELLO\x01" "a";
    for (const std::string& t : {question, request, message}) ASSERT_EQ(check(t), 0x15) << t;

    // Terminal 27 ('0' + 27 is 'K') in the group, so that it may ask.
    Config("V = 3\nSTX = 1\nCOM = 1,9600,N,8,1\nP0 = 0-30:prog.src\nAB9 = 7\n");
    auto p = StartReady();
    Process user(BuiltProgram("tools/zarn-dde"), {"user", "--count", "1", "--wait", "5000"}, work.path(),
                 {"ZARN_DDE_DIR=" + dde.path()});
    ASSERT_TRUE(user.WaitForStderr("watching zarndrv/vud/rxfile", 5000)) << user.Stderr();

    pty->Write(LineFrame(question));
    EXPECT_EQ(pty->ReadUntilSuffix("\x1F", 3000), LineFrame("/7"));
    pty->Write(LineFrame(request));
    EXPECT_EQ(pty->ReadUntilSuffix("\x1F", 3000), LineFrame("Kf0"));
    pty->Write(LineFrame(message));
    ASSERT_TRUE(p->WaitForStdout("RX: [07]HELLO<01>a<13>", 3000)) << p->Stdout();
    EXPECT_EQ(user.Wait(5000), 0) << user.Stderr();
    std::string fields;
    for (int i = 2; i < 16; ++i) fields += "<01>";
    EXPECT_EQ(user.Stdout(), "7<01>HELLO<01>a" + fields + "\n");

    // None of them was refused with a NAK.
    EXPECT_EQ(Count(p->Stderr(), "NAK"), 0u) << p->Stderr();
    EXPECT_EQ(Stop(*p), 0);
}

// Repeats of a request that were already waiting when its reply went out
// (a driver that was stalled) are answered by that reply; a repeat that
// comes afterwards is answered again.
TEST_F(DriverTest, RepeatsWaitingWhenTheReplyWentOutAreNotAnsweredAgain) {
    Config(kConfig);
    auto p = StartReady();
    const std::string request = "7B.0\x02";
    // The question after the repeats marks the end of what the driver says
    // about them: replies come in order.
    pty->Write(request + "\r" + request + "\r" + request + "\r/ABC\r");
    EXPECT_EQ(pty->ReadUntilSuffix("/7\r", 3000), "7f0\r/7\r");
    EXPECT_TRUE(p->WaitForStdout("RX: [07]B.0<02> ripetizione gia' servita: scartata", 3000)) << p->Stdout();
    EXPECT_EQ(Count(p->Stdout(), "ripetizione gia' servita"), 2u);

    pty->Write(request + "\r");
    EXPECT_EQ(pty->ReadUntilSuffix("\r", 3000), "7f0\r");
    EXPECT_EQ(Stop(*p), 0);
}

// The line's pseudo-terminal hangs up: the driver says so, does not take the
// number up again, and goes on serving the DDE side until it is stopped.
TEST_F(DriverTest, HungUpLineIsLoggedAndTheDriverGoesOn) {
    int master = -1, slave = -1;
    char name[256];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    close(slave);
    fcntl(master, F_SETFD, FD_CLOEXEC);  // the driver must not hold the other end
    WriteFileBytes(work.file("config.neb"), std::string(kConfig) + "COM1 = " + name + "\n");
    auto p = StartReady();
    close(master);
    // The console wraps its lines at 80 columns.
    std::string line = std::string("Porta seriale ") + name + ": pseudo-terminale chiuso, non viene riaperto";
    EXPECT_TRUE(p->WaitForStdout(line.substr(0, 40), 5000)) << p->Stdout();
    std::string out = p->Stdout();
    out.erase(std::remove(out.begin(), out.end(), '\n'), out.end());
    EXPECT_NE(out.find(line), std::string::npos) << p->Stdout();
    Process connect(BuiltProgram("tools/zarn-dde"), {"connect", "zarndrv", "vud"}, work.path(),
                    {"ZARN_DDE_DIR=" + dde.path()});
    EXPECT_EQ(connect.Wait(5000), 0) << connect.Stderr();
    EXPECT_TRUE(p->Running());
    EXPECT_EQ(Stop(*p), 0);
}

// One owner per serial device, root or not: a second driver, and a driver
// after a terminal program that holds the line's flock, are refused with a
// log line that names the device and the holder; a terminal program cannot
// take the line from a driver either.
TEST_F(DriverTest, ASerialDeviceHasOneOwner) {
    Config(kConfig);
    auto first = StartReady();

    TempDir work2, dde2;
    ObjectFileSpec s;
    s.functions = {"f0"};
    WriteObjectFile(work2.file("prog.obj"), s);
    WriteFileBytes(work2.file("config.neb"), std::string(kConfig) + "COM1 = " + pty->slave_path() + "\n");
    Process second(BuiltProgram("zarndrv"), {"--headless"}, work2.path(), {"ZARN_DDE_DIR=" + dde2.path()});
    EXPECT_NE(second.Wait(5000), 0);
    std::string held = pty->slave_path() + ": dispositivo gia' in uso da zarndrv (pid " + std::to_string(first->pid()) + ")";
    EXPECT_NE(second.Stdout().find(held), std::string::npos) << second.Stdout();

    // A terminal program (Debian's picocom: it takes an exclusive flock on
    // the device) cannot take the line from a driver, even as root.
    Process refused("/usr/bin/picocom", {"-q", "-b", "9600", pty->slave_path()}, work2.path());
    EXPECT_NE(refused.Wait(5000), 0);
    EXPECT_NE((refused.Stdout() + refused.Stderr()).find("cannot lock"), std::string::npos)
        << refused.Stdout() << refused.Stderr();
    EXPECT_EQ(Stop(*first), 0);

    // The driver gone, picocom holds the line: the driver is refused, naming it.
    pty->ClearExclusive();
    Process picocom("/usr/bin/picocom", {"-q", "-b", "9600", pty->slave_path()}, work2.path());
    // Its lock is taken once it has the line: then it holds the descriptor.
    int fd = ::open(pty->slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    for (int i = 0; i < 500 && flock(fd, LOCK_EX | LOCK_NB) == 0; ++i) {
        flock(fd, LOCK_UN);
        usleep(10000);
    }
    ::close(fd);
    ASSERT_TRUE(picocom.Running()) << picocom.Stdout() << picocom.Stderr();
    auto late = Start();
    EXPECT_NE(late->Wait(5000), 0);
    EXPECT_NE(late->Stdout().find(pty->slave_path() + ": dispositivo gia' in uso da picocom (pid " +
                                  std::to_string(picocom.pid()) + ")"),
              std::string::npos)
        << late->Stdout();
}
