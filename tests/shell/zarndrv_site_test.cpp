// The real zarndrv as a service runs it: the notify protocol, --check on
// configurations that would and would not start, SIGHUP and SIGPIPE, and
// the headless log's one line per text, its priorities and time stamps.
#include "support/process.h"
#include "support/pty.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

namespace {

// A TCP socket bound to a free port of 127.0.0.1 (listening or not is the
// caller's choice); its port in *port. -1 when the system refuses.
int BoundLoopbackSocket(int type_flags, int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | type_flags, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

const std::string kOpened = "... OK: Linea di comunicazione aperta *** ATTIVARE I TERMINALI ***\n";

class ZarndrvSite : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(mkdir(dde_dir().c_str(), 0700), 0); }
    std::string dde_dir() const { return work.file("dde"); }
    void Config(const std::string& extra) {
        WriteFileBytes(work.file("config.neb"), "COM = 1,9600,N,7,1\nCOM1 = " + pty.slave_path() + "\n" + extra);
    }
    std::unique_ptr<Process> Start(std::vector<std::string> args, std::vector<std::string> env = {}) {
        env.push_back("ZARN_DDE_DIR=" + dde_dir());
        return std::make_unique<Process>(BuiltProgram("zarndrv"), args, work.path(), env);
    }
    std::vector<std::string> StdoutLines(Process& p) {
        std::vector<std::string> lines;
        std::string out = p.Stdout();
        for (size_t at = 0, eol; (eol = out.find('\n', at)) != std::string::npos; at = eol + 1)
            lines.push_back(out.substr(at, eol - at));
        return lines;
    }
    TempDir work;
    Pty pty;
};

// A datagram socket standing in for the service manager's.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~NotifySocket() { close(fd_); }
    bool bound() const { return bound_; }
    // The next datagram, or "" when none came within timeout_ms.
    std::string Next(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return "";
        char buf[512];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, size_t(n)) : "";
    }

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST_F(ZarndrvSite, NotifiesReadyOnceTheLineIsOpenAndStoppingOnSigterm) {
    Config("");
    NotifySocket manager(work.file("notify"));
    ASSERT_TRUE(manager.bound());
    auto p = Start({"--headless"}, {"NOTIFY_SOCKET=" + work.file("notify")});
    EXPECT_EQ(manager.Next(10000), "READY=1");
    // The line was open (and said so) before the driver called itself ready:
    // the text is in the pipe already, whenever the reader collects it.
    EXPECT_TRUE(p->WaitForStdout(kOpened, 10000)) << p->Stdout();
    p->Signal(SIGTERM);
    EXPECT_EQ(manager.Next(10000), "STOPPING=1");
    EXPECT_EQ(p->Wait(10000), 0);
    EXPECT_EQ(manager.Next(0), "");  // nothing more
}

TEST_F(ZarndrvSite, NoReadyWhenTheLineDoesNotOpen) {
    WriteFileBytes(work.file("config.neb"), "COM = 1,9600,N,7,1\nCOM1 = /dev/no-such-tty\n");
    NotifySocket manager(work.file("notify"));
    ASSERT_TRUE(manager.bound());
    auto p = Start({"--headless"}, {"NOTIFY_SOCKET=" + work.file("notify")});
    EXPECT_EQ(p->Wait(10000), 1);
    EXPECT_EQ(manager.Next(0), "STOPPING=1");  // the failed start still shuts down in order
    EXPECT_EQ(manager.Next(0), "");
}

TEST_F(ZarndrvSite, CheckReportsEachProblemByKeyAndValue) {
    const std::string good_com = "COM = 1,9600,E,7,1\nCOM1 = " + pty.slave_path() + "\n";
    WriteFileBytes(work.file("prog.obj"), "x");
    const struct {
        const char* name;
        std::string config;   // empty: no config.neb
        std::string message;  // a line of the report
        int code = 1;
    } cases[] = {
        {"no file", "", "problem: config.neb: no such file"},
        {"no COM", "COM1 = " + pty.slave_path() + "\n", "problem: COM: absent"},
        {"port 3", "COM = 3,9600,E,7,1\n", "problem: COM = 3,9600,E,7,1: port: 1 or 2"},
        {"baud", "COM = 1,4800,E,7,1\n", "problem: COM = 1,4800,E,7,1: baud: 1200, 2400, 9600"},
        {"parity", "COM = 1,9600,X,7,1\n", "problem: COM = 1,9600,X,7,1: parity: N, O, E, M or S"},
        {"stop bits", "COM = 1,9600,E,7,3\n", "problem: COM = 1,9600,E,7,3: stop bits: 1 or 2"},
        {"fields", "COM = 1,9600\n", "problem: COM = 1,9600: fewer than the five fields"},
        {"device missing", "COM = 2,9600,E,7,1\nCOM2 = /dev/no-such-tty\n",
         "problem: COM2 = /dev/no-such-tty: No such file or directory"},
        {"default device", "COM = 1,9600,E,7,1\nCOM1 =\n", "COM1       (absent: /dev/ttyS0)\n"},
        {"device not a tty", "COM = 1,9600,E,7,1\nCOM1 = " + work.file("prog.obj") + "\n",
         "problem: COM1 = " + work.file("prog.obj") + ": not a terminal device"},
        {"ZARNUSER", good_com + "ZARNUSER = abcdefghijklmnop\n",
         "problem: ZARNUSER = abcdefghijklmnop: 16 characters, at most 15"},
        {"DEBUGGER", good_com + "DEBUGGER = " + std::string(80, 'd') + "\n",
         "problem: DEBUGGER = " + std::string(80, 'd') + ": 80 characters, at most 79"},
        {"program files", good_com + "P0 = 0-3:missing\n", "problem: P0 = 0-3:missing: neither missing.ob3 nor missing.obj exists"},
        {"no program name", good_com + "P0 = 0-3\n", "problem: P0 = 0-3: no ':' before the program file name"},
        {"a device that is no terminal", "COM = 1,9600,E,7,1\nCOM1 = /dev/null\n",
         "problem: COM1 = /dev/null: not a terminal device (a mem device)"},
        // Remote lines: the form is checked, the "//" is no comment, the server is not contacted.
        {"remote line", "COM = 1,9600,E,7,1\nCOM1 = rfc2217://127.0.0.1:4001 // the device server\n",
         "note: COM1 = rfc2217://127.0.0.1:4001: a remote line, its name is well formed; the server is not "
         "contacted",
         0},
        {"remote IPv6", "COM = 2,9600,E,7,1\nCOM2 = tcp://[::1]:4001\n", "COM2       = tcp://[::1]:4001\n", 0},
        {"remote without port", "COM = 1,9600,E,7,1\nCOM1 = tcp://host\n",
         "problem: COM1 = tcp://host: malformed line name: no port (HOST:PORT)"},
        {"unknown scheme", "COM = 1,9600,E,7,1\nCOM1 = ssh://host:22\n",
         "problem: COM1 = ssh://host:22: malformed line name: unknown scheme: a remote line is "
         "rfc2217://HOST:PORT or tcp://HOST:PORT"},
        {"unclosed bracket", "COM = 1,9600,E,7,1\nCOM1 = tcp://[::1:4001\n",
         "problem: COM1 = tcp://[::1:4001: malformed line name: the IPv6 address has no closing ']'"},
        {"port out of range", "COM = 1,9600,E,7,1\nCOM1 = rfc2217://host:65536\n",
         "problem: COM1 = rfc2217://host:65536: malformed line name: the port is not a number from 1 to 65535"},
        // An empty value takes the next line's text, as the reader does: a warning.
        {"empty value", good_com + "ZARNUSER =\nDEBUGGER = x\n",
         "note: ZARNUSER: nothing after its '=', so the value is the next line's text \"DEBUGGER = x\"", 0},
    };
    for (const auto& c : cases) {
        if (c.config.empty())
            std::remove(work.file("config.neb").c_str());
        else
            WriteFileBytes(work.file("config.neb"), c.config);
        auto p = Start({"--check", "-C", work.path()});
        int code = p->Wait(10000);
        std::string out = p->Stdout();
        EXPECT_NE(out.find(c.message), std::string::npos) << c.name << ":\n" << out;
        if (std::string(c.name) == "default device") {
            // /dev/ttyS0 may or may not be there: the report says which.
            EXPECT_EQ(code, out.find("problem:") == std::string::npos ? 0 : 1) << out;
        } else {
            EXPECT_EQ(code, c.code) << c.name << ":\n" << out;
            EXPECT_NE(out.find(c.code ? "the driver cannot start" : "no problems, the driver can start"),
                      std::string::npos)
                << c.name;
        }
    }
    // Nothing was created: no status file, no namespace entries.
    EXPECT_FALSE(PathExists(work.file("zarnsts.tmp")));
    EXPECT_FALSE(PathExists(dde_dir() + "/zarndrv.lock"));
}

// A remote line's server is contacted only when --connect asks: one
// connection, and what became of it is a note (the driver would start).
TEST_F(ZarndrvSite, CheckContactsARemoteServerOnlyWithConnect) {
    int server_port = 0, closed_port = 0;
    int server = BoundLoopbackSocket(0, &server_port);
    int closed = BoundLoopbackSocket(0, &closed_port);  // a port nobody listens on
    ASSERT_GE(server, 0);
    ASSERT_GE(closed, 0);
    ASSERT_EQ(listen(server, 4), 0);
    const std::string listening = "rfc2217://127.0.0.1:" + std::to_string(server_port);
    const std::string refusing = "tcp://127.0.0.1:" + std::to_string(closed_port);
    const struct {
        const char* name;
        std::string line;
        bool connect;
        std::string note;
        int accepted;
    } cases[] = {
        {"form only", listening, false, ": a remote line, its name is well formed; the server is not contacted", 0},
        {"a server that answers", listening, true, ": a remote line, its server accepted a connection", 1},
        {"a port nobody serves", refusing, true, ": a remote line, its server does not answer now: Connection refused", 0},
    };
    for (const auto& c : cases) {
        WriteFileBytes(work.file("config.neb"), "COM = 1,9600,E,7,1\nCOM1 = " + c.line + "\n");
        std::vector<std::string> args = {"--check"};
        if (c.connect) args.push_back("--connect");
        auto p = Start(args);
        EXPECT_EQ(p->Wait(10000), 0) << c.name << ":\n" << p->Stdout();
        EXPECT_NE(p->Stdout().find("note: COM1 = " + c.line + c.note), std::string::npos) << c.name << ":\n" << p->Stdout();
        int accepted = 0;
        pollfd waiting{server, POLLIN, 0};
        while (poll(&waiting, 1, 0) == 1) {
            close(accept(server, nullptr, nullptr));
            ++accepted;
        }
        EXPECT_EQ(accepted, c.accepted) << c.name;
    }
    close(server);
    close(closed);
    auto alone = Start({"--connect"});
    EXPECT_EQ(alone->Wait(10000), 2);
    EXPECT_NE(alone->Stderr().find("--connect goes with --check"), std::string::npos) << alone->Stderr();
}

// A config.neb the driver's user cannot read is that problem, not keys
// absent: at the check, and at the start-up that fails on it.
TEST_F(ZarndrvSite, AnUnreadableConfigurationIsSaidAsSuch) {
    Config("");
    std::string program = BuiltProgram("zarndrv");
    std::vector<std::string> prefix;
    std::string dde = dde_dir();
    if (geteuid() == 0) {
        // Root reads every file: the driver runs as nobody, the file stays root's, mode 600.
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv: the unreadable file is not checked";
        ASSERT_EQ(chown(work.path().c_str(), 65534, 65534), 0);  // nobody's working directory
        dde = work.file("dde-nobody");
        ASSERT_EQ(mkdir(dde.c_str(), 0700), 0);
        ASSERT_EQ(chown(dde.c_str(), 65534, 65534), 0);
        prefix = {"--reuid=65534", "--regid=65534", "--clear-groups", program};
        program = "/usr/bin/setpriv";
    }
    ASSERT_EQ(chmod(work.file("config.neb").c_str(), geteuid() == 0 ? 0600 : 0), 0);
    const struct {
        std::vector<std::string> args;
        int code;
        std::string said;
    } cases[] = {
        {{"--check", "-C", work.path()}, 1, "problem: config.neb: Permission denied"},
        {{"--headless"}, 78, "config.neb: Permission denied"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = prefix;
        args.insert(args.end(), c.args.begin(), c.args.end());
        Process p(program, args, work.path(), {"ZARN_DDE_DIR=" + dde});
        EXPECT_EQ(p.Wait(10000), c.code) << p.Stdout() << p.Stderr();
        EXPECT_NE(p.Stdout().find(c.said), std::string::npos) << p.Stdout();
        EXPECT_EQ(p.Stdout().find("COM: absent"), std::string::npos) << p.Stdout();
    }
}

TEST_F(ZarndrvSite, CheckPassesAGoodConfigurationListingEveryKey) {
    WriteFileBytes(work.file("prog.obj"), "x");
    Config("P0 = 0-99:prog\nZARNUSER = pcapp\n");
    auto p = Start({"--check"});
    EXPECT_EQ(p->Wait(10000), 0) << p->Stdout();
    std::string out = p->Stdout();
    for (const char* key : {"VISIBILE", "PRIMOPIANO", "TIMEOUTDDE", "ZARNUSER", "DEBUGGER", "V ", "CF", "ONLINE",
                            "RP", "STX", "P0", "P1", "COM ", "COM1", "COM2"})
        EXPECT_NE(out.find(std::string("\n") + key), std::string::npos) << key << "\n" << out;
    EXPECT_NE(out.find("ZARNUSER   = pcapp\n"), std::string::npos) << out;
    EXPECT_NE(out.find("DEBUGGER   (absent: vud3d)\n"), std::string::npos) << out;
    // Warnings that do not stop the start.
    EXPECT_NE(out.find("note: P0 = 0-99:prog: terminals 0-99 reach outside 0-79"), std::string::npos) << out;
    EXPECT_NE(out.find("note: P0 = 0-99:prog: prog.ob3 is missing"), std::string::npos) << out;
    EXPECT_NE(out.find("result: no problems, the driver can start\n"), std::string::npos) << out;
    EXPECT_FALSE(PathExists(work.file("zarnsts.tmp")));
}

TEST_F(ZarndrvSite, WorkdirRunsTheDriverThereAndABadOneIsRefused) {
    Config("");
    auto p = std::make_unique<Process>(BuiltProgram("zarndrv"), std::vector<std::string>{"--headless", "--workdir", work.path()},
                                       "/", std::vector<std::string>{"ZARN_DDE_DIR=" + dde_dir()});
    ASSERT_TRUE(p->WaitForStdout(kOpened, 10000)) << p->Stderr();
    EXPECT_TRUE(PathExists(work.file("zarnsts.tmp")));
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(10000), 0);

    auto bad = Start({"-C", work.file("none")});
    EXPECT_EQ(bad->Wait(10000), 2);
    EXPECT_NE(bad->Stderr().find("cannot enter the working directory " + work.file("none")), std::string::npos);
}

TEST_F(ZarndrvSite, StartUpLogNamesTheDeviceAndItsSettings) {
    Config("");
    auto p = Start({"--headless"});
    ASSERT_TRUE(p->WaitForStdout(kOpened, 10000));
    EXPECT_NE(p->Stdout().find("Porta seriale " + pty.slave_path() + " aperta: 9600 baud, parita' N, 7 bit di dati, 1 di stop\n"),
              std::string::npos)
        << p->Stdout();
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(10000), 0);
}

TEST_F(ZarndrvSite, SighupReopensTheLineAndTheDriverGoesOn) {
    Config("");
    auto p = Start({"--headless"});
    ASSERT_TRUE(p->WaitForStdout(kOpened, 10000));
    p->Signal(SIGHUP);
    ASSERT_TRUE(p->WaitForStdout("Porta seriale " + pty.slave_path() + " di nuovo disponibile\n", 10000))
        << p->Stdout();
    EXPECT_NE(p->Stdout().find("Porta seriale " + pty.slave_path() + " chiusa su richiesta (SIGHUP): riapertura\n"),
              std::string::npos);
    pty.Write("3A\r");
    EXPECT_TRUE(p->WaitForStdout("\nRx #1  [3]: <3A>\n", 10000)) << p->Stdout();
    EXPECT_TRUE(p->Running());
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(10000), 0);
}

// SIGHUP after an edit of config.neb: the line named now, with the settings
// of COM now; a COM that cannot work keeps the settings in force.
TEST_F(ZarndrvSite, SighupTakesTheLineAndSettingsConfigNebNamesNow) {
    Config("");
    auto p = Start({"--headless"});
    ASSERT_TRUE(p->WaitForStdout(kOpened, 10000));
    Pty other;
    WriteFileBytes(work.file("config.neb"), "COM = 1,19200,O,7,2\nCOM1 = " + other.slave_path() + "\n");
    p->Signal(SIGHUP);
    ASSERT_TRUE(p->WaitForStdout("Porta seriale " + other.slave_path() + " di nuovo disponibile\n", 10000))
        << p->Stdout();
    EXPECT_NE(p->Stdout().find("Porta seriale " + other.slave_path() +
                               " aperta: 19200 baud, parita' O, 7 bit di dati, 2 di stop\n"),
              std::string::npos)
        << p->Stdout();
    termios t{};
    ASSERT_EQ(tcgetattr(other.master(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B19200));
    other.Write("3A\r");
    EXPECT_TRUE(p->WaitForStdout("\nRx #1  [3]: <3A>\n", 10000)) << p->Stdout();

    WriteFileBytes(work.file("config.neb"), "COM = 1,12345,O,7,2\nCOM1 = " + pty.slave_path() + "\n");
    p->Signal(SIGHUP);
    ASSERT_TRUE(p->WaitForStdout("COM = 1,12345,O,7,2: impostazioni non valide, la porta viene riaperta con quelle in uso\n",
                                 10000))
        << p->Stdout();
    ASSERT_TRUE(p->WaitForStdout("Porta seriale " + other.slave_path() + " chiusa su richiesta (SIGHUP): riapertura\n"
                                 "Porta seriale " + other.slave_path() + " di nuovo disponibile\n", 10000))
        << p->Stdout();
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(10000), 0);
}

// A remote line is being connected to when the driver starts, not open; a
// raw TCP line applies none of COM's settings; a server that accepts and
// never says a word to the negotiation is a time-out, and is connected to
// again.
TEST_F(ZarndrvSite, ARemoteLineSaysWhatItDoesAndASilentServerIsATimeOut) {
    struct Case {
        const char* scheme;
        std::vector<std::string> logs;  // after "Porta seriale " + the line's name
        int connections;                // at least, within the wait
    } cases[] = {
        {"tcp://", {": collegamento in corso; linea TCP senza impostazioni (9600 baud, parita' N, 7 bit di dati, 1 di stop "
                    "non applicati: valgono quelli della porta del server)\n", " collegata\n"}, 1},
        {"rfc2217://", {": collegamento in corso; impostazioni da inviare al server: 9600 baud, parita' N, 7 bit di dati, "
                        "1 di stop\n", " non disponibile (tempo scaduto: nessuna risposta alla negoziazione telnet in 3 "
                        "secondi): nuovi tentativi di collegamento, al piu' ogni 4 secondi\n"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scheme);
        int port = 0;
        int listener = BoundLoopbackSocket(SOCK_NONBLOCK, &port);
        ASSERT_GE(listener, 0);
        ASSERT_EQ(listen(listener, 8), 0);
        const std::string line = c.scheme + std::string("127.0.0.1:") + std::to_string(port);
        WriteFileBytes(work.file("config.neb"), "COM = 1,9600,N,7,1\nCOM1 = " + line + "\n");
        auto p = Start({"--headless"});
        for (const std::string& l : c.logs) ASSERT_TRUE(p->WaitForStdout("Porta seriale " + line + l, 15000)) << p->Stdout();
        // The server accepts, and says nothing.
        std::vector<int> accepted;
        for (int i = 0; i < 150 && int(accepted.size()) < c.connections; ++i) {
            pollfd pf{listener, POLLIN, 0};
            if (poll(&pf, 1, 100) > 0) accepted.push_back(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        }
        EXPECT_GE(int(accepted.size()), c.connections);
        EXPECT_EQ(p->Stdout().find(line + " aperta"), std::string::npos) << p->Stdout();
        EXPECT_EQ(p->Stdout().find("SetCommState"), std::string::npos) << p->Stdout();
        p->Signal(SIGTERM);
        EXPECT_EQ(p->Wait(10000), 0);
        for (int fd : accepted) close(fd);
        close(listener);
    }
}

TEST_F(ZarndrvSite, AReaderOfStandardOutputThatGoesAwayDoesNotStopTheDriver) {
    Config("V = 1\nQUESTION = answer\n");
    std::string fifo = work.file("out");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Process p("/bin/sh", {"-c", "exec \"$0\" --headless > \"$1\"", BuiltProgram("zarndrv"), fifo}, work.path(),
              {"ZARN_DDE_DIR=" + dde_dir()});
    int reader = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string got;
    char buf[512];
    while (got.find(kOpened) == std::string::npos) {
        ssize_t n = read(reader, buf, sizeof buf);
        ASSERT_GT(n, 0) << got;
        got.append(buf, size_t(n));
    }
    close(reader);  // the reader goes away; the next log line meets a broken pipe
    for (int round = 0; round < 2; ++round) {
        pty.Write("/QUESTION\r");  // logged, then answered on the line
        std::string reply = pty.ReadUntilSuffix("answer\r", 10000);
        EXPECT_NE(reply.find("answer"), std::string::npos) << round;
    }
    EXPECT_TRUE(p.Running());
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(10000), 0);
}

bool PlainAscii(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

TEST_F(ZarndrvSite, AFrameWithEightBitBytesIsOneAsciiLine) {
    Config("");
    auto p = Start({"--headless"});
    ASSERT_TRUE(p->WaitForStdout(kOpened, 10000));
    std::string body;
    while (body.size() < 299) body += std::string("ab\xE8\xFF", 4) + (body.size() % 100 < 4 ? "\x01" : "");
    body.resize(299);
    pty.Write("3" + body + "\r");
    ASSERT_TRUE(p->WaitForStdout("\nRx #1", 10000));
    ASSERT_TRUE(p->WaitForStdout(">\n", 10000));
    int rx_lines = 0;
    for (const std::string& line : StdoutLines(*p)) {
        EXPECT_TRUE(PlainAscii(line)) << line;
        if (line.rfind("Rx #1  [3]: <", 0) != 0) continue;
        ++rx_lines;
        EXPECT_GT(line.size(), 80u) << "not cut at the window's 80 columns";
        EXPECT_NE(line.find("ab<232><255>"), std::string::npos) << line;
        EXPECT_NE(line.find("<01>"), std::string::npos) << line;
        EXPECT_EQ(line.back(), '>') << line;
    }
    EXPECT_EQ(rx_lines, 1) << p->Stdout();
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(10000), 0);
}

// A byte outside printable ASCII reads the same wherever the operator sees
// it: the log's received line, the refused file name, and the PC side as
// zarn-dde shows it.
TEST_F(ZarndrvSite, OneSpellingOfAByteInTheLogAndTheTools) {
    Config("V = 3\n");
    auto p = Start({"--headless"});
    ASSERT_TRUE(p->WaitForStdout(kOpened, 10000));
    Process user(BuiltProgram("tools/zarn-dde"), {"user", "--count", "1", "--wait", "5000"}, work.path(),
                 {"ZARN_DDE_DIR=" + dde_dir()});
    ASSERT_TRUE(user.WaitForStderr("watching zarndrv/vud/rxfile", 10000)) << user.Stderr();
    pty.Write(std::string("3caf\xE8\x1B\r") + "4V.1\x01" "caf\xE8\x7F\x01x\r");
    ASSERT_EQ(user.Wait(10000), 0) << user.Stderr();
    ASSERT_TRUE(p->WaitForStdout("Nome di file rifiutato", 10000)) << p->Stdout();
    const struct {
        const char* where;
        std::string text, shown;
    } cases[] = {
        {"received line", p->Stdout(), "RX: [03]caf<232><27><13>"},
        {"refused name", p->Stdout(), "Nome di file rifiutato: caf<232><127>.s04"},
        {"PC side", user.Stdout(), "3<01>caf<232><27><01>"},
    };
    for (const auto& c : cases) EXPECT_NE(c.text.find(c.shown), std::string::npos) << c.where << ":\n" << c.text;
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(10000), 0);
}

// Each headless line's priority under the journal, by the texts a run
// provokes: (text's beginning, priority of each line that begins so, in order).
using PriorityTable = std::vector<std::pair<std::string, std::vector<std::string>>>;

PriorityTable PrioritiesOf(const std::string& out, const PriorityTable& wanted) {
    const std::regex stamped("<([0-7])>\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} (.*)");
    PriorityTable seen;
    for (const auto& [text, _] : wanted) seen.push_back({text, {}});
    for (size_t at = 0, eol; (eol = out.find('\n', at)) != std::string::npos; at = eol + 1) {
        std::string line = out.substr(at, eol - at);
        std::smatch m;
        if (!std::regex_match(line, m, stamped)) {
            seen.push_back({"(no priority) " + line, {}});
            continue;
        }
        for (auto& [text, priorities] : seen)
            if (m[2].str().rfind(text, 0) == 0) priorities.push_back(m[1]);
    }
    return seen;
}

TEST_F(ZarndrvSite, UnderTheJournalEachTextCarriesThePriorityOfItsPlace) {
    Config("V = 1\n");
    auto p = Start({"--headless", "--timestamps"}, {"JOURNAL_STREAM=8:12345"});
    ASSERT_TRUE(p->WaitForStdout(kOpened, 10000));
    pty.Write("3" + std::string(300, 'x') + "\r");  // a field too long: refused
    pty.Write("4Z.1\r");                           // a fresh preload, for a terminal without a program
    pty.Write(std::string("5V.1\x01../x\x01") + "dati\r");  // a name outside the working directory
    ASSERT_TRUE(p->WaitForStdout("Errore nella funzione:  V.1", 10000)) << p->Stdout();
    pty.Write("6abc");  // a frame that stops short: the inter-character time-out
    ASSERT_TRUE(p->WaitForStdout("Timeout in ricezione seriale", 10000)) << p->Stdout();
    pty.Write("7ab\r");  // the next message is answered with a NAK (on standard error)
    ASSERT_TRUE(p->WaitForStderr("NAK inviato", 10000)) << p->Stderr();
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(10000), 0);
    EXPECT_NE(p->Stderr().find("\n<4>\t...Errore nel messaggio ricevuto:NAK inviato..\n"), std::string::npos)
        << p->Stderr();

    const PriorityTable wanted = {
        {"DUZUDOV:", {"5"}},
        {"Porta seriale " + pty.slave_path() + " aperta", {"5"}},
        {"... OK: Linea di comunicazione aperta", {"5"}},
        {"Messaggio del terminale 03 rifiutato", {"3"}},
        // The number that starts a fresh preload, then the same number for its failure.
        {"Errore nella funzione:  Z.1", {"5", "3"}},
        {"Offset errato nel file:", {"3"}},
        {"Nome di file rifiutato: ../x", {"3"}},
        {"Errore nella funzione:  V.1", {"3"}},
        {"Timeout in ricezione seriale", {"4"}},
        {"*** Sessione Zarn conclusa ***", {}},  // not logged at all: no empty or unknown lines either
    };
    EXPECT_EQ(PrioritiesOf(p->Stdout(), wanted), wanted) << p->Stdout();
}

// A remote line that cannot be reached loses the service (an error); its
// return is the driver's own recovery (a warning).
TEST_F(ZarndrvSite, UnderTheJournalADeadRemoteLineIsAnErrorAndItsReturnAWarning) {
    int port = 0;
    int listener = BoundLoopbackSocket(0, &port);
    ASSERT_GE(listener, 0);
    const std::string line = "tcp://127.0.0.1:" + std::to_string(port);
    WriteFileBytes(work.file("config.neb"), "COM = 1,9600,N,7,1\nCOM1 = " + line + "\n");
    auto p = Start({"--headless", "--timestamps"}, {"JOURNAL_STREAM=8:12345"});
    ASSERT_TRUE(p->WaitForStdout("Porta seriale " + line + " non disponibile", 10000)) << p->Stdout();
    ASSERT_EQ(listen(listener, 1), 0);  // the server comes up: the next attempt connects
    ASSERT_TRUE(p->WaitForStdout("di nuovo disponibile", 10000)) << p->Stdout();
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(10000), 0);
    close(listener);

    const PriorityTable wanted = {
        {"Porta seriale " + line + " non disponibile", {"3"}},
        {"Porta seriale " + line + " di nuovo disponibile", {"4"}},
    };
    EXPECT_EQ(PrioritiesOf(p->Stdout(), wanted), wanted) << p->Stdout();
}

// A terminal that asks the same refused request again and again: the
// refusal is logged once, and the repeats counted (the close tells them).
TEST_F(ZarndrvSite, ARefusalAtTheLineRateIsLoggedOnceWithItsCount) {
    Config("");
    auto p = Start({"--headless"});
    ASSERT_TRUE(p->WaitForStdout(kOpened, 10000));
    // Each request its own (the same one again would be a repeat the saved reply answers).
    for (int i = 0; i < 20; ++i) pty.Write(std::string("5V.1\x01../x\x01") + "dati" + std::to_string(i) + "\r");
    ASSERT_TRUE(p->WaitForStdout("Rx #20 ", 10000)) << p->Stdout();
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(10000), 0);
    std::vector<std::string> refusals;
    for (const std::string& line : StdoutLines(*p))
        if (line.find("Nome di file rifiutato") != std::string::npos) refusals.push_back(line);
    EXPECT_EQ(refusals, (std::vector<std::string>{"Nome di file rifiutato: ../x.s05",
                                                  "messaggio ripetuto 19 volte: Nome di file rifiutato: ../x.s05"}))
        << p->Stdout();
}

TEST_F(ZarndrvSite, WithoutTheJournalLinesAreAsBefore) {
    Config("");
    auto p = Start({"--headless"});
    ASSERT_TRUE(p->WaitForStdout(kOpened, 10000));
    EXPECT_EQ(p->Stdout().rfind("DUZUDOV: Programma di comunicazione tra PC e Terminali Versione 3.05\n", 0), 0u);
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(10000), 0);
}

TEST_F(ZarndrvSite, AFailedStartUnderTheJournalMarksItsBoxAnError) {
    Config("ZARNUSER = abcdefghijklmnop\n");
    auto p = Start({"--headless"}, {"JOURNAL_STREAM=8:12345"});
    EXPECT_EQ(p->Wait(10000), 78);  // the configuration cannot work
    EXPECT_NE(p->Stderr().find("<3>[ZARNDRV INIT ERROR!] Too many chars in ZARNUSER clause: max 15!\n"),
              std::string::npos)
        << p->Stderr();
}

}  // namespace
