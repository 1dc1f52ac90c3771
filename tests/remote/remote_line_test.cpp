// The remote line in this process, on the loop: against the real ser2net on
// a pseudo-terminal (settings that reach the device, bytes both ways), and
// against a scripted server for what ser2net will not do (a changed or
// refused setting, line-state notifications, bad telnet input).
#include "platform/serial/comm.h"
#include "platform/serial/comm_remote.h"
#include "platform/serial/comm_remote_url.h"
#include "support/ser2net.h"
#include "scripted_server.h"
#include "support/pty.h"
#include "support/recording_window.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sched.h>
#include <termios.h>
#include <zlib.h>

#include <cstdio>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace platform;

namespace {

struct Received {
    std::string bytes;
    unsigned errors = 0;
};
Received received;
std::vector<std::string> port_logs;

// Whether the name localhost gives 127.0.0.1 here; a root without
// /etc/hosts has no such name.
bool LocalhostIsLoopback() {
    addrinfo hints{}, *found = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo("localhost", nullptr, &hints, &found) != 0) return false;
    bool v4 = false;
    for (addrinfo* a = found; a; a = a->ai_next)
        if (a->ai_family == AF_INET)
            v4 |= reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    freeaddrinfo(found);
    return v4;
}

long NotifyProc(Hwnd, int msg, long wparam, const char*) {
    if (msg != WM_COMMNOTIFY) return 0;
    char buf[600];
    int n = ReadComm(int(wparam), buf, sizeof buf);
    if (n > 0) received.bytes.append(buf, size_t(n));
    if (n < 0) received.errors |= GetCommError(int(wparam));
    return 0;
}

void TakeLog(int, const char* text) { port_logs.push_back(text); }

bool LogHas(const std::string& fragment) {
    for (const std::string& l : port_logs)
        if (l.find(fragment) != std::string::npos) return true;
    return false;
}

int LogCount(const std::string& fragment) {
    int n = 0;
    for (const std::string& l : port_logs) n += l.find(fragment) != std::string::npos;
    return n;
}

std::string AllLogs() {
    std::string all;
    for (const std::string& l : port_logs) all += l;
    return all;
}

// Waits, on a thread that is not the loop's, until done holds (at most 10 s).
void WaitUntilTrue(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::string EveryByte() {
    std::string s;
    for (int i = 0; i < 256; ++i) s += char(i);
    return s;
}

class RemoteLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallRecordingMainWindow();
        received = Received{};
        port_logs.clear();
        SetCommLogHook(TakeLog);
        hwnd = CreateWindowProc(NotifyProc);
    }
    void TearDown() override {
        if (id >= 0) CloseComm(id);
        SetCommLogHook(nullptr);
        DestroyWindowProc(hwnd);
    }
    // Opens name as the driver does: 9600 7E1 with RTS/CTS.
    void Open(const std::string& name, uint32_t baud = 9600) {
        id = OpenComm(name.c_str(), 1000, 300);
        ASSERT_GE(id, 0) << CommLastErrorText();
        Apply(baud);
        ASSERT_TRUE(EnableCommNotification(id, hwnd, -1, -1));
        SetCommEventMask(id, EV_RXCHAR | EV_ERR);
    }
    void Apply(uint32_t baud) {
        DCB dcb;
        ASSERT_EQ(BuildCommDCB("COM1:9600,e,7,1", &dcb), 0);
        dcb.Id = id;
        dcb.BaudRate = baud;
        dcb.fRtsflow = 1;
        ASSERT_EQ(SetCommState(&dcb), 0);
    }
    bool WaitConnected() {
        return WaitUntil([this] { return !CommDeviceGone(id); }, 10000);
    }
    int id = -1;
    Hwnd hwnd = 0;
};

}  // namespace

TEST(RemoteLineName, SchemesHostsAndPorts) {
    struct Case {
        const char* name;
        bool ok;
        bool telnet;
        const char* host;
        const char* port;
    } cases[] = {
        {"rfc2217://127.0.0.1:2000", true, true, "127.0.0.1", "2000"},
        {"tcp://10.1.2.3:65535", true, false, "10.1.2.3", "65535"},
        {"rfc2217://[::1]:7000", true, true, "::1", "7000"},
        {"tcp://[fe80::1%eth0]:23", true, false, "fe80::1%eth0", "23"},
        {"rfc2217://devserver-3.lan:4001", true, true, "devserver-3.lan", "4001"},
        {"rfc2217://host", false, false, "", ""},
        {"rfc2217://host:", false, false, "", ""},
        {"rfc2217://:2000", false, false, "", ""},
        {"tcp://host:0", false, false, "", ""},
        {"tcp://host:65536", false, false, "", ""},
        {"tcp://host:20x0", false, false, "", ""},
        {"tcp://::1:2000", false, false, "", ""},        // IPv6 needs its brackets
        {"tcp://[::1]2000", false, false, "", ""},
        {"tcp://[host]:2000", false, false, "", ""},
        {"tcp://ho st:2000", false, false, "", ""},
        {"tcp://host/x:2000", false, false, "", ""},
        {"telnet://host:23", false, false, "", ""},      // not a remote line: a device path
        {"/dev/ttyS0", false, false, "", ""},
    };
    for (const Case& c : cases) {
        RemoteAddress a;
        EXPECT_EQ(ParseRemoteAddress(c.name, &a), c.ok) << c.name;
        if (!c.ok) continue;
        EXPECT_EQ(a.telnet, c.telnet) << c.name;
        EXPECT_EQ(a.host, c.host) << c.name;
        EXPECT_EQ(a.port, c.port) << c.name;
    }
    // A malformed remote name is no device at all.
    EXPECT_EQ(OpenComm("rfc2217://host", 1000, 300), IE_BADID);
}

TEST_F(RemoteLineTest, Ser2netSetsThePseudoTerminalAndCarriesEveryByteBothWays) {
    if (Ser2net::Program().empty()) GTEST_SKIP() << "ser2net is not installed (scripts/setup.sh installs it)";
    Pty pty;
    TempDir dir;
    Ser2net server(dir.path(), true);
    std::string why;
    ASSERT_TRUE(server.Start(pty.slave_path(), &why)) << why;
    Open(server.url(), 9600);
    ASSERT_TRUE(WaitConnected()) << AllLogs();

    // IAC (0xFF) and every other byte value, as data, both ways.
    std::string all = EveryByte() + EveryByte();
    ASSERT_EQ(WriteComm(id, all.data(), int(all.size())), int(all.size()));
    EXPECT_EQ(pty.ReadUntilSuffix(all, 5000), all);
    pty.Write(all);
    WaitUntil([&] { return received.bytes.size() >= all.size(); }, 5000);
    EXPECT_EQ(received.bytes, all);

    // The settings went ahead of the data: the pseudo-terminal holds the
    // baud rate and RTS/CTS. (It has no character format: 7 bits and
    // parity are asked and answered, but a pty stays 8N1.)
    termios t{};
    ASSERT_EQ(tcgetattr(pty.master(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B9600));
    EXPECT_TRUE(t.c_cflag & CRTSCTS);

    // New settings on the open line reach the device as well.
    Apply(19200);
    ASSERT_EQ(WriteComm(id, "Z", 1), 1);
    EXPECT_EQ(pty.ReadUntilSuffix("Z", 5000), "Z");
    ASSERT_EQ(tcgetattr(pty.master(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B19200));

    // Every connection gets the settings again: ser2net, started anew,
    // sets its own 115200 on the device as it opens it; 19200 must follow.
    server.Stop();
    ASSERT_TRUE(WaitUntil([this] { return CommDeviceGone(id); }, 10000));
    ASSERT_TRUE(server.Start(pty.slave_path(), &why)) << why;
    ASSERT_TRUE(WaitConnected()) << AllLogs();
    ASSERT_EQ(WriteComm(id, "Y", 1), 1);
    EXPECT_EQ(pty.ReadUntilSuffix("Y", 5000), "Y");
    ASSERT_EQ(tcgetattr(pty.master(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B19200));
    EXPECT_EQ(LogCount("non disponibile"), 1) << AllLogs();
    EXPECT_EQ(LogCount("di nuovo disponibile"), 1) << AllLogs();

    // ser2net confirmed every setting as asked: nothing to report.
    WaitUntil([] { return false; }, 100);
    EXPECT_FALSE(LogHas("SetCommState")) << AllLogs();
}

TEST_F(RemoteLineTest, ASettingTheServerChangesOrRefusesIsLoggedAsALocalRefusal) {
    struct Case {
        const char* name;
        ScriptedServer::Script script;
        std::vector<std::string> logs;  // after the name of the line
    } cases[] = {
        {"baud rate changed",
         [](ServerConn& c) {
             c.Negotiate([](unsigned char cmd, uint32_t v) { return cmd == 1 ? 4800u : v; });
             c.ReadUntilClosed(10000);
         },
         {"Errore di Apertura SetCommState:65524 \n", ": Invalid argument\n",
          ": il server ha impostato velocita' 4800 invece di 9600\n", " collegata\n"}},
        {"parity changed",
         [](ServerConn& c) {
             c.Negotiate([](unsigned char cmd, uint32_t v) { return cmd == 3 ? 1u : v; });
             c.ReadUntilClosed(10000);
         },
         {"Errore di Apertura SetCommState:65526 \n", ": Invalid argument\n",
          ": il server ha impostato parita' n invece di e\n", " collegata\n"}},
        {"COM-PORT option refused",
         [](ServerConn& c) {
             c.ReadUntil([](const std::string& in) { return in.find("\xff\xfb\x2c") != std::string::npos; }, 10000);
             c.Send("\xff\xfe\x2c");  // DONT COM-PORT-OPTION
             c.ReadUntilClosed(10000);
         },
         {"Errore di Apertura SetCommState:65526 \n", ": Invalid argument\n",
          ": il server non accetta le impostazioni della porta (RFC 2217)\n", " collegata\n"}},
    };
    // By name: the lookup runs off the loop, and localhost may name ::1
    // first, where nothing listens; the next address is tried.
    const bool by_name = LocalhostIsLoopback();
    if (!by_name)
        std::printf("localhost does not name 127.0.0.1 here: the cases run on the address, "
                    "the lookup by name is not checked\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        port_logs.clear();
        ScriptedServer server({c.script});
        std::string name = server.url();
        if (by_name) name.replace(name.find("127.0.0.1"), 9, "localhost");
        Open(name);
        WaitUntil([&] { return port_logs.size() >= c.logs.size(); }, 10000);
        ASSERT_EQ(port_logs.size(), c.logs.size()) << AllLogs();
        for (size_t i = 0; i < c.logs.size(); ++i) {
            std::string want = (i == 0 ? "" : i == 1 ? name : "Porta seriale " + name) + c.logs[i];
            EXPECT_EQ(port_logs[i], want);
        }
        CloseComm(id);
        id = -1;
    }
}

TEST_F(RemoteLineTest, LineStateNotificationsBecomeTheErrorWord) {
    struct Case {
        unsigned char state;
        unsigned errors;
    } cases[] = {
        {0x02, CE_OVERRUN}, {0x04, CE_RXPARITY}, {0x08, CE_FRAME}, {0x10, CE_BREAK},
        {0x0C, CE_RXPARITY | CE_FRAME},
        {0x61, 0},  // data ready, transmitter empty: no fault
    };
    ScriptedServer server({[&](ServerConn& c) {
        c.Negotiate();
        for (size_t i = 0; i < std::size(cases); ++i) {
            c.Send(ComPortSub(std::string{char(106), char(cases[i].state)}) + "d");
            // The test answers "K" once it has seen the case through.
            c.ReadUntil([&](const std::string& in) { return std::count(in.begin(), in.end(), 'K') > int(i); }, 10000);
        }
        c.ReadUntilClosed(10000);
    }});
    Open(server.url());
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.state));
        received = Received{};
        WaitUntil([] { return received.errors != 0 || received.bytes == "d"; }, 10000);
        EXPECT_EQ(received.errors, c.errors);
        // Bytes that come with a fault are not used.
        EXPECT_EQ(received.bytes, c.errors ? "" : "d");
        ASSERT_EQ(WriteComm(id, "K", 1), 1);
    }
    // Discarding the receive queue purges the server's too.
    ASSERT_EQ(FlushComm(id, 1), 0);
    CloseComm(id);
    id = -1;
    server.Stop();
    std::vector<std::string> subs = ComPortSubs(server.received(0));
    auto sent = [&](const std::string& p) { return std::find(subs.begin(), subs.end(), p) != subs.end(); };
    EXPECT_TRUE(sent(std::string{10, 0x1E})) << "line-state mask: overrun, parity, framing, break";
    EXPECT_TRUE(sent(std::string{12, 1})) << "PURGE-DATA of the server's receive buffer";
}

TEST_F(RemoteLineTest, BadInputFromTheServerEndsTheConnectionAndTheLineComesBack) {
    const std::string filler(100000, 'z');
    struct Case {
        const char* name;
        std::string bad;        // sent after "A"; then "LEAK", which must not arrive
        bool close;             // the server closes right after it
        const char* log;
    } cases[] = {
        {"not a telnet command", "\xff\x07", false, "sequenza telnet non valida dal server (comando IAC 7)"},
        {"subnegotiation of 100 000 bytes", "\xff\xfa\x2c" + filler + "\xff\xf0", false,
         "sequenza telnet non valida dal server"},
        {"COM-PORT answer of the wrong length", ComPortSub(std::string{101, 0, 0}), false,
         "sequenza telnet non valida dal server (risposta COM-PORT di 3 byte)"},
        {"closed in the middle of a subnegotiation", "\xff\xfa\x2c\x6a", true,
         "non disponibile ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        port_logs.clear();
        received = Received{};
        ScriptedServer server({
            [&](ServerConn& s) {
                s.Negotiate();
                s.Send("A" + c.bad);
                if (c.close) return;
                s.Send("LEAK");
                s.ReadUntilClosed(10000);
            },
            [](ServerConn& s) {
                s.Negotiate();
                s.Send("OK");
                s.ReadUntilClosed(10000);
            },
        });
        Open(server.url());
        WaitUntil([] { return received.bytes.find("OK") != std::string::npos; }, 15000);
        EXPECT_EQ(received.bytes, "AOK") << AllLogs();
        EXPECT_TRUE(LogHas(c.log)) << AllLogs();
        EXPECT_EQ(LogCount("non disponibile"), 1) << AllLogs();
        EXPECT_EQ(LogCount("di nuovo disponibile"), 1) << AllLogs();
        EXPECT_EQ(server.connections(), 2);
        CloseComm(id);
        id = -1;
    }
}

// What a server may send that the line takes no part in: options it was
// never offered, a compression it never agreed to, subnegotiations of
// options not agreed (with contents no parser of theirs would take), a
// SIGNATURE. None ends the connection; every data byte arrives as sent,
// and the queue holds no more than its bound while the port does not read.
TEST_F(RemoteLineTest, WhatTheLineNeverAgreedToIsRefusedOrIgnored) {
    const char IAC = char(255), SB = char(250), SE = char(240), WILL = char(251), DO = char(253),
               WONT = char(252), DONT = char(254);
    constexpr char kCompress2 = 86, kTtype = 24, kEcho = 1, kNewEnviron = 39, kMssp = 70, kZmp = 93;
    auto sub = [&](char opt, const std::string& payload) { return std::string{IAC, SB, opt} + payload + std::string{IAC, SE}; };
    // 4 MiB of one byte, deflated: some 4 KiB that inflate a thousand times.
    std::string bomb(4 << 20, 'd');
    std::vector<unsigned char> z(compressBound(uLong(bomb.size())));
    uLongf zlen = uLongf(z.size());
    ASSERT_EQ(compress2(z.data(), &zlen, reinterpret_cast<const Bytef*>(bomb.data()), uLong(bomb.size()), 9), Z_OK);
    std::string deflated(reinterpret_cast<const char*>(z.data()), size_t(zlen));
    std::string deflated_as_data;  // IAC doubled, as a server sends data
    for (char c : deflated) deflated_as_data += c == IAC ? std::string{IAC, IAC} : std::string(1, c);

    struct Case {
        const char* name;
        std::string from_server;       // after the negotiation
        std::string data;              // what of it is line data
        std::string answers;           // what the line must answer to it
    } cases[] = {
        {"compression offered and started, then plain data", std::string{IAC, WILL, kCompress2} + sub(kCompress2, ""),
         "", std::string{IAC, DONT, kCompress2}},
        {"compression started, then a deflated stream sent as data", sub(kCompress2, "") + deflated_as_data,
         deflated, ""},
        {"options never offered", std::string{IAC, DO, kTtype, IAC, WILL, kEcho, IAC, DO, kCompress2, IAC, DO, kTtype},
         "", std::string{IAC, WONT, kTtype, IAC, DONT, kEcho, IAC, WONT, kCompress2}},
        {"subnegotiations of options not agreed",
         sub(kTtype, "") + sub(kNewEnviron, std::string{9, 'x'}) + sub(kMssp, "\x07") + sub(kZmp, "no-nul") +
             sub(kTtype, std::string{IAC, IAC, 1}),
         "", ""},
        {"SIGNATURE with and without text, and its echo",
         ComPortSub(std::string{100}) + ComPortSub(std::string{100} + "ser2net 4.3") + ComPortSub(std::string{0}) +
             ComPortSub(std::string{0} + "x"),
         "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        port_logs.clear();
        received = Received{};
        std::atomic<bool> read{false};
        ScriptedServer server({[&](ServerConn& s) {
            s.Negotiate();
            s.Send(c.from_server + "5AB\r");
            s.ReadUntil([](const std::string& in) { return in.find("OK") != std::string::npos; }, 15000);
            read = true;
            s.ReadUntilClosed(10000);
        }});
        id = OpenComm(server.url().c_str(), 1000, 300);
        ASSERT_GE(id, 0);
        Apply(9600);
        ASSERT_TRUE(WaitConnected()) << AllLogs();
        // The port does not read yet: the queue fills to its bound, no further.
        int most = 0;
        WaitUntil([&] {
            most = std::max(most, CommInQueue(id));
            return CommInQueue(id) >= int(std::min(c.data.size() + 4, size_t(kRemoteRxQueue)));
        }, 10000);
        WaitUntil([] { return false; }, 100);
        most = std::max(most, CommInQueue(id));
        EXPECT_LE(most, kRemoteRxQueue);
        ASSERT_TRUE(EnableCommNotification(id, hwnd, -1, -1));
        SetCommEventMask(id, EV_RXCHAR | EV_ERR);
        char buf[600];
        for (int n; (n = ReadComm(id, buf, sizeof buf)) > 0;) received.bytes.append(buf, size_t(n));
        WaitUntil([&] { return received.bytes.size() >= c.data.size() + 4; }, 10000);
        EXPECT_TRUE(received.bytes == c.data + "5AB\r") << received.bytes.size() << " bytes, " << c.data.size() + 4 << " sent";
        // The line still works both ways: the answer reaches the server.
        ASSERT_EQ(WriteComm(id, "OK", 2), 2);
        // (The flag is the server thread's: looked at while the loop waits.)
        for (int i = 0; i < 1000 && !read; ++i) WaitUntil([] { return false; }, 10);
        EXPECT_TRUE(read);
        CloseComm(id);
        id = -1;
        server.Stop();
        EXPECT_EQ(server.connections(), 1);
        EXPECT_FALSE(LogHas("non valida")) << AllLogs();
        EXPECT_FALSE(LogHas("non disponibile")) << AllLogs();
        EXPECT_NE(server.received(0).find(c.answers), std::string::npos);
        // Never an agreement to what it was not offered.
        for (char opt : {kCompress2, kTtype, kEcho})
            for (char verb : {WILL, DO})
                EXPECT_EQ(server.received(0).find(std::string{IAC, verb, opt}), std::string::npos) << int(verb) << " " << int(opt);
    }
}

// A question that arrives right at connect, before the server has answered
// the settings: its answer is held and goes out once they are in force,
// after them on the wire; it is never dropped while the port says it sent it.
TEST_F(RemoteLineTest, AnAnswerWrittenBeforeTheSettingsAreInForceIsHeldNotDropped) {
    std::atomic<bool> answered{false};
    ScriptedServer server({[&](ServerConn& s) {
        const char IAC = char(255), WILL = char(251), DO = char(253);
        s.Send({IAC, DO, 44, IAC, WILL, 0, IAC, DO, 0});
        s.Send("-1Q?\r");  // the controller's question, before any setting is answered
        // Held: nothing of the answer comes before the settings are confirmed.
        WaitUntilTrue([&] { return answered.load(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        bool early = s.received().find("A!") != std::string::npos;
        s.Negotiate();
        s.ReadUntil([](const std::string& in) { return in.find("A!") != std::string::npos; }, 10000);
        if (early) s.Send("EARLY");
        s.ReadUntilClosed(10000);
    }});
    Open(server.url());
    WaitUntil([] { return received.bytes.find("Q?\r") != std::string::npos; }, 10000);
    ASSERT_EQ(received.bytes, "-1Q?\r");
    EXPECT_TRUE(CommDeviceGone(id));  // the settings are not in force yet
    EXPECT_EQ(WriteComm(id, "A!", 2), 2);
    answered = true;
    ASSERT_TRUE(WaitConnected()) << AllLogs();
    WaitUntil([] { return false; }, 300);
    CloseComm(id);
    id = -1;
    server.Stop();
    std::string in = server.received(0);
    size_t answer = in.find("A!");
    ASSERT_NE(answer, std::string::npos) << "the answer never reached the server";
    // After every setting: the settings went first.
    EXPECT_EQ(ComPortSubs(in.substr(answer)).size(), 0u);
    EXPECT_EQ(received.bytes.find("EARLY"), std::string::npos);
    EXPECT_FALSE(LogHas("non inviati")) << AllLogs();
}

// A peer that vanishes without a word: the line finds it by itself within
// about 20 s (keep-alive, TCP_USER_TIMEOUT), not after TCP's many minutes.
// Run in a network namespace of its own, whose loopback is taken down.
TEST_F(RemoteLineTest, APeerGoneWithoutAWordIsFoundWithinSeconds) {
    if (unshare(CLONE_NEWNET) != 0)
        GTEST_SKIP() << "no network namespace here (" << std::strerror(errno)
                     << "): the dead-peer time-out is not checked; ss -tio shows the line's keep-alive timer";
    ASSERT_EQ(system("ip link set lo up"), 0);
    std::atomic<bool> done{false};
    ScriptedServer server({[&](ServerConn& s) {
        s.Negotiate();
        // The peer that vanished: it says nothing, and learns nothing.
        for (int i = 0; i < 1200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }});
    Open(server.url());
    ASSERT_TRUE(WaitConnected()) << AllLogs();
    ASSERT_EQ(system("ip link set lo down"), 0);  // the cable is pulled: nothing more gets through
    auto start = std::chrono::steady_clock::now();
    // The kernel's timers decide when (some 20 s), not this process's speed:
    // 35 s is a bound a loaded machine keeps.
    EXPECT_TRUE(WaitUntil([] { return LogHas("non disponibile"); }, 35000)) << AllLogs();
    auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    std::printf("dead peer found after %lld s\n", (long long)took);
    EXPECT_TRUE(LogHas("Connection timed out")) << AllLogs();
    CloseComm(id);
    id = -1;
    done = true;
    EXPECT_EQ(system("ip link set lo up"), 0);
}
