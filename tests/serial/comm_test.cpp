// The port layer: termios over real pseudo-terminals, and the fake line for
// what a pseudo-terminal cannot do (line errors, a device that goes away).
#include "core/log_repeat.h"
#include "platform/serial/comm.h"
#include "platform/serial/comm_fake.h"
#include "support/pty.h"
#include "support/recording_window.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>

using namespace platform;

namespace {

struct Notified {
    int count = 0;
    long id = -1;
    long flags = 0;
    // Reads what arrived, as the receive handler does, so the watch calms down.
    bool drain = true;
    std::string got;
};
Notified notified;

long NotifyProc(Hwnd, int msg, long wparam, const char* lparam) {
    if (msg == WM_USER && wparam == 1) return 0;
    if (msg != WM_COMMNOTIFY) return 0;
    ++notified.count;
    notified.id = wparam;
    notified.flags = CommNotifyFlags(lparam);
    if (notified.drain) {
        char buf[600];
        int n = ReadComm(int(wparam), buf, sizeof buf);
        if (n > 0) notified.got.append(buf, size_t(n));
        GetCommError(int(wparam));
    }
    return 0;
}

DCB Settings(int id, uint32_t baud = 9600) {
    DCB dcb;
    EXPECT_EQ(BuildCommDCB("COM1:9600,e,7,1", &dcb), 0);
    dcb.Id = id;
    dcb.BaudRate = baud;
    dcb.fRtsflow = 1;
    return dcb;
}

}  // namespace

// Time is the test's own: a device looked for again, a stalled write, a
// paused watch come due only as the clock is moved on.
class CommTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallRecordingMainWindow();
        SetLoopClock(&clock);
        notified = Notified{};
        hwnd = CreateWindowProc(NotifyProc);
    }
    void TearDown() override {
        if (id >= 0) CloseComm(id);
        SetCommLine(nullptr);
        DestroyWindowProc(hwnd);
        SetCommIntervals(CommIntervals{});
        SetLoopClock(nullptr);
    }
    // The clock moves on by ms, then the loop delivers what is pending.
    void Pass(int ms) {
        clock.Advance(ms);
        bool posted = false;
        LoopPost([&] { posted = true; });
        WaitUntil([&] { return posted; }, 5000);
    }
    // The port just opened (id), set to baud and watched for its events.
    bool SetUpWatched(uint32_t baud) {
        if (id < 0) return false;
        DCB dcb = Settings(id, baud);
        if (SetCommState(&dcb) != 0) return false;
        SetCommEventMask(id, EV_RXCHAR | EV_ERR);
        return EnableCommNotification(id, hwnd, -1, -1);
    }
    // A new pseudo-terminal opened as the port (id) and watched; its master
    // and name are the test's, the slave is closed.
    bool OpenWatchedPseudoTerminal(int* master, char (&name)[256]) {
        int slave = -1;
        if (openpty(master, &slave, name, nullptr, nullptr) != 0) return false;
        id = OpenComm(name, 1000, 300);
        close(slave);
        return SetUpWatched(9600);
    }
    ManualClock clock;
    FakeCommLine line;  // outlives TearDown's CloseComm
    int id = -1;
    Hwnd hwnd = 0;
};

TEST(BuildCommDCB, SettingsTexts) {
    struct Case {
        const char* text;
        int result;
        uint32_t baud;
        uint8_t parity, bits, stop;
    } cases[] = {
        {"COM1:9600,e,7,1", 0, 9600, EVENPARITY, 7, ONESTOPBIT},
        {"COM2:19200,n,7,2", 0, 19200, NOPARITY, 7, TWOSTOPBITS},
        {"com1:115200,O,8,1", 0, 115200, ODDPARITY, 8, ONESTOPBIT},
        {"COM1:9650,m,7,1", 0, 9650, MARKPARITY, 7, ONESTOPBIT},
        {"COM1:1200,s,7,1", 0, 1200, SPACEPARITY, 7, ONESTOPBIT},
        {"COM1:9600,x,7,1", IE_DEFAULT, 0, 0, 0, 0},
        {"COM1:9600,e,7", IE_DEFAULT, 0, 0, 0, 0},
        {"COM1:9600,e,7,3", IE_DEFAULT, 0, 0, 0, 0},
        {"COM1:0,e,7,1", IE_DEFAULT, 0, 0, 0, 0},
        {"COM1:99999999999,e,7,1", IE_DEFAULT, 0, 0, 0, 0},
        {"LPT1:9600,e,7,1", IE_DEFAULT, 0, 0, 0, 0},
        {"COM1:9600,e,7,1,", IE_DEFAULT, 0, 0, 0, 0},
        {"", IE_DEFAULT, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        DCB dcb;
        EXPECT_EQ(BuildCommDCB(c.text, &dcb), c.result) << c.text;
        if (c.result != 0) continue;
        EXPECT_EQ(dcb.BaudRate, c.baud) << c.text;
        EXPECT_EQ(dcb.Parity, c.parity) << c.text;
        EXPECT_EQ(dcb.ByteSize, c.bits) << c.text;
        EXPECT_EQ(dcb.StopBits, c.stop) << c.text;
    }
}

TEST_F(CommTest, PseudoTerminalReadsNotifiesAndFlushes) {
    Pty pty;
    id = OpenComm(pty.slave_path().c_str(), 1000, 300);
    ASSERT_GE(id, 0);
    EXPECT_EQ(OpenComm(pty.slave_path().c_str(), 1000, 300), IE_OPEN);  // one user at a time
    DCB dcb = Settings(id);
    ASSERT_EQ(SetCommState(&dcb), 0);
    dcb.BaudRate = 9650;  // no B constant: set exactly
    ASSERT_EQ(SetCommState(&dcb), 0);
    dcb.ByteSize = 6;
    EXPECT_EQ(SetCommState(&dcb), IE_BYTESIZE);

    char buf[600];
    EXPECT_EQ(ReadComm(id, buf, sizeof buf), 0);  // nothing yet, and no waiting
    EXPECT_EQ(GetCommError(id), 0u);              // a pseudo-terminal has no error counters

    EXPECT_FALSE(EnableCommNotification(id, hwnd, 0, -1));  // events only
    SetCommEventMask(id, EV_RXCHAR | EV_ERR);
    ASSERT_TRUE(EnableCommNotification(id, hwnd, -1, -1));
    pty.Write(std::string("\x1e" "5AB\r6\x1f\xff\x00", 9));
    WaitUntil([] { return notified.got.size() == 9; }, 2000);
    EXPECT_EQ(notified.got, std::string("\x1e" "5AB\r6\x1f\xff\x00", 9));  // raw: every byte as sent
    EXPECT_EQ(notified.id, id);
    EXPECT_EQ(notified.flags, CN_EVENT);
    EXPECT_EQ(GetCommEventMask(id, EV_RXCHAR) & EV_RXCHAR, unsigned(EV_RXCHAR));
    EXPECT_EQ(GetCommEventMask(id, 0) & EV_RXCHAR, 0u);

    // Discarding the receive queue: bytes that have arrived are gone.
    notified.drain = false;
    int before = notified.count;
    pty.Write("junk");
    WaitUntil([&] { return notified.count > before; }, 2000);
    ASSERT_EQ(FlushComm(id, 1), 0);
    EXPECT_EQ(ReadComm(id, buf, sizeof buf), 0);

    // Nothing is lost between the driver and the line (CR and LF untouched).
    EXPECT_EQ(WriteComm(id, "5\r\n\x11\x13", 5), 5);
    EXPECT_EQ(pty.ReadUntilSuffix("\x13", 2000), "5\r\n\x11\x13");
    EXPECT_EQ(CloseComm(id), 0);
    id = -1;
    EXPECT_EQ(ReadComm(0, buf, sizeof buf), 0);
    EXPECT_EQ(WriteComm(0, "x", 1), -1);
}

TEST_F(CommTest, WritesNeverLoseBytes) {
    Pty pty;
    id = OpenComm(pty.slave_path().c_str(), 1000, 300);
    ASSERT_GE(id, 0);
    DCB dcb = Settings(id);
    ASSERT_EQ(SetCommState(&dcb), 0);
    std::string data;
    for (int i = 0; i < 200000; ++i) data.push_back(char('A' + i % 23));
    std::string got;
    // The reader is slow to start and reads in small pieces: the writer
    // meets a full line more than once.
    std::thread reader([&] {
        usleep(100000);
        while (got.size() < data.size()) {
            pollfd p{pty.master(), POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) break;
            char buf[512];
            ssize_t r = read(pty.master(), buf, sizeof buf);
            if (r > 0) got.append(buf, size_t(r));
        }
    });
    EXPECT_EQ(WriteComm(id, data.data(), int(data.size())), int(data.size()));
    reader.join();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);

    // The same over a line that takes a few bytes at a time and often none.
    CloseComm(id);
    SetCommLine(&line);
    line.SetWriteChunk(3);
    id = OpenComm("/dev/fake", 1000, 300);
    ASSERT_GE(id, 0);
    EXPECT_EQ(WriteComm(id, data.data(), 1000), 1000);
    EXPECT_EQ(line.sent, data.substr(0, 1000));
}

TEST_F(CommTest, ErrorWordFromLineFaults) {
    SetCommLine(&line);
    id = OpenComm("/dev/fake", 1000, 300);
    ASSERT_GE(id, 0);
    notified.drain = false;
    SetCommEventMask(id, EV_RXCHAR | EV_ERR);
    ASSERT_TRUE(EnableCommNotification(id, hwnd, -1, -1));
    line.Fault(CE_FRAME | CE_BREAK);
    WaitUntil([] { return notified.count > 0; }, 2000);
    EXPECT_NE(GetCommEventMask(id, 0) & EV_ERR, 0u);
    char buf[16];
    EXPECT_LT(ReadComm(id, buf, sizeof buf), 0);  // a read with an error pending fails
    EXPECT_EQ(GetCommError(id), unsigned(CE_FRAME | CE_BREAK));
    EXPECT_EQ(GetCommError(id), 0u);  // read and cleared
    EXPECT_EQ(GetCommEventMask(id, 0) & EV_ERR, 0u);
    line.Arrive("ok");
    EXPECT_EQ(ReadComm(id, buf, sizeof buf), 2);
}

// A pseudo-terminal that hung up is never opened again: its number goes to
// the next program that asks, and that line is not the driver's.
TEST_F(CommTest, HungUpPseudoTerminalIsNeverReopened) {
    int master = -1;
    char name[256];
    ASSERT_TRUE(OpenWatchedPseudoTerminal(&master, name));
    std::vector<RecordedCommand>& logs = InstallRecordingMainWindow();
    close(master);  // the other end goes away
    WaitUntil([] { return CommDeviceGone(0) || CommDeviceGone(1); }, 2000);
    EXPECT_TRUE(CommDeviceGone(id));

    // Another program's pseudo-terminal under the same number (the kernel
    // hands out the lowest free one; others may be taking numbers too).
    std::vector<int> masters;
    bool same = false;
    for (int i = 0; i < 64 && !same; ++i) {
        int m = -1, s = -1;
        char other[256];
        if (openpty(&m, &s, other, nullptr, nullptr) != 0) break;
        close(s);
        masters.push_back(m);
        same = std::string(other) == name;
    }
    ASSERT_TRUE(same) << "no new pseudo-terminal got the number of " << name;
    ASSERT_EQ(::write(masters.back(), "5AB\r", 4), 4);

    int calls = notified.count;
    Pass(400);  // past the pause of a watch at end of file, twice
    Pass(GetCommIntervals().reopen_ms);  // past the time a reopen attempt would come
    Pass(GetCommIntervals().reopen_ms);
    EXPECT_EQ(notified.count, calls);  // the watch was stopped
    EXPECT_TRUE(CommDeviceGone(id));
    EXPECT_EQ(WriteComm(id, "x", 1), -1);
    // Nothing in this process holds the new line open.
    for (int fd = 0; fd < 1024; ++fd) {
        char target[256] = {};
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = readlink(self.c_str(), target, sizeof target - 1);
        if (n > 0) {
            EXPECT_STRNE(target, name) << "descriptor " << fd;
        }
    }
    // Gone, then the write that was not sent.
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_NE(logs[0].text.find(std::string("Porta seriale ") + name +
                                ": pseudo-terminale chiuso, non viene riaperto\n"),
              std::string::npos)
        << logs[0].text;
    EXPECT_NE(logs[1].text.find(std::string("Porta seriale ") + name + ": linea interrotta, 1 byte non inviati\n"),
              std::string::npos)
        << logs[1].text;
    for (int m : masters) close(m);
}

// A hang-up whose notice nobody reads (the window does not read the port)
// still ends the watch: the device is gone, not called in a busy loop.
TEST_F(CommTest, HangUpNoticedWhenTheNoticeIsNotRead) {
    notified.drain = false;
    int master = -1;
    char name[256];
    ASSERT_TRUE(OpenWatchedPseudoTerminal(&master, name));
    close(master);
    EXPECT_TRUE(WaitUntil([&] { return CommDeviceGone(id); }, 2000));
    EXPECT_EQ(notified.count, 1);
}

// A device that comes back under the path is reopened only when it is the
// same one: USB serial number, vendor and product; another one is not even
// opened.
TEST_F(CommTest, AnotherDeviceUnderThePathIsNotOpened) {
    SetCommLine(&line);
    line.identity.rdev = makedev(188, 0);
    line.identity.usb_vendor = "0403";
    line.identity.usb_product = "6001";
    line.identity.usb_serial = "A10K5XQ";
    const DeviceIdentity ours = line.identity;
    id = OpenComm("/dev/ttyUSB0", 1000, 300);
    ASSERT_TRUE(SetUpWatched(19200));
    std::vector<RecordedCommand>& logs = InstallRecordingMainWindow();

    struct Case {
        const char* what;
        void (*change)(DeviceIdentity&);
        const char* now;  // how the other device is named in the log
    } cases[] = {
        {"serial number", [](DeviceIdentity& d) { d.usb_serial = "B77Q2"; }, "188:0 USB 0403:6001 serial B77Q2"},
        {"product", [](DeviceIdentity& d) { d.usb_product = "6015"; }, "188:0 USB 0403:6015 serial A10K5XQ"},
        {"vendor", [](DeviceIdentity& d) { d.usb_vendor = "067b"; }, "188:0 USB 067b:6001 serial A10K5XQ"},
        {"serial number gone", [](DeviceIdentity& d) { d.usb_serial.clear(); }, "188:0 USB 0403:6001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        logs.clear();
        line.Unplug();
        WaitUntil([&] { return CommDeviceGone(id); }, 2000);
        ASSERT_TRUE(CommDeviceGone(id));
        c.change(line.identity);
        line.applied = DCB{};
        line.Plug();
        // Each attempt finds the other device: logged once, never opened.
        int opens = line.opens;
        Pass(GetCommIntervals().reopen_ms);
        Pass(GetCommIntervals().reopen_ms);
        EXPECT_EQ(line.opens, opens);
        EXPECT_TRUE(CommDeviceGone(id));
        EXPECT_FALSE(line.is_open);
        EXPECT_EQ(line.applied.BaudRate, 0u);
        ASSERT_EQ(logs.size(), 2u);  // gone, then the other device once
        EXPECT_EQ(logs[1].text, std::string("Porta seriale /dev/ttyUSB0: ora e' un altro dispositivo (") + c.now +
                                    ", era 188:0 USB 0403:6001 serial A10K5XQ), non viene aperto\n");

        // Ours again: reopened with its settings.
        line.identity = ours;
        Pass(GetCommIntervals().reopen_ms);
        EXPECT_FALSE(CommDeviceGone(id));
        EXPECT_EQ(line.applied.BaudRate, 19200u);
        EXPECT_NE(logs.back().text.find("/dev/ttyUSB0 di nuovo disponibile"), std::string::npos);
    }
}

// The identity as sysfs shows it, on a tree laid out as the kernel lays out
// a USB serial adapter's tty.
TEST(DeviceIdentity, UsbAttributesFromTheDeviceAboveTheTty) {
    TempDir sys;
    std::string usb = sys.path() + "/devices/pci0000:00/usb1/1-2";
    std::string tty = usb + "/1-2:1.0/ttyUSB0/tty/ttyUSB0";
    ASSERT_EQ(system(("mkdir -p " + tty + " " + sys.path() + "/dev/char " + sys.path() + "/devices/platform/serial8250/tty/ttyS0").c_str()), 0);
    WriteFileBytes(usb + "/idVendor", "0403\n");
    WriteFileBytes(usb + "/idProduct", "6001\n");
    WriteFileBytes(usb + "/serial", "A10K5XQ\n");
    WriteFileBytes(usb + "/1-2:1.0/bInterfaceNumber", "00\n");
    ASSERT_EQ(symlink("../../devices/pci0000:00/usb1/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0", (sys.path() + "/dev/char/188:0").c_str()), 0);
    ASSERT_EQ(symlink("../../devices/platform/serial8250/tty/ttyS0", (sys.path() + "/dev/char/4:64").c_str()), 0);

    DeviceIdentity usb_id = IdentifyCharDevice(makedev(188, 0), sys.path());
    EXPECT_EQ(usb_id.usb_vendor, "0403");
    EXPECT_EQ(usb_id.usb_product, "6001");
    EXPECT_EQ(usb_id.usb_serial, "A10K5XQ");
    EXPECT_FALSE(usb_id.pseudo_terminal);
    EXPECT_EQ(DescribeDevice(usb_id), "188:0 USB 0403:6001 serial A10K5XQ");

    // A built-in port has no USB attributes; a pseudo-terminal is one by its number.
    DeviceIdentity builtin = IdentifyCharDevice(makedev(4, 64), sys.path());
    EXPECT_EQ(DescribeDevice(builtin), "4:64");
    EXPECT_TRUE(IdentifyCharDevice(makedev(136, 3), sys.path()).pseudo_terminal);
    EXPECT_FALSE(SameDevice(usb_id, builtin));
}

// An adapter replugged: the path (a /dev/serial/by-id link) now names a
// tty under another device number. Real pseudo-terminals stand for the
// adapter's ttys, a sysfs tree of the test's own says which adapter each
// belongs to. Another adapter at the path is not opened at all (inotify
// sees every open of its tty); the same adapter, by its serial number, is
// taken back under its new number.
TEST_F(CommTest, AReplugUnderAnotherNumberIsTakenBackAnotherAdapterNeverOpened) {
    TempDir dir;
    std::string sys = dir.path() + "/sys";
    struct Tty {
        int master = -1;
        char name[256] = {};
        dev_t rdev = 0;
    } first, moved, other;
    auto make = [&](Tty& t, const std::string& usb, const char* serial) {
        int slave = -1;
        ASSERT_EQ(openpty(&t.master, &slave, t.name, nullptr, nullptr), 0);
        close(slave);
        struct stat st{};
        ASSERT_EQ(stat(t.name, &st), 0);
        t.rdev = st.st_rdev;
        std::string dev = sys + "/devices/pci0000:00/usb1/" + usb;
        std::string tty = dev + "/" + usb + ":1.0/ttyUSB/tty/tty";
        ASSERT_EQ(system(("mkdir -p " + tty + " " + sys + "/dev/char").c_str()), 0);
        WriteFileBytes(dev + "/idVendor", "0403\n");
        WriteFileBytes(dev + "/idProduct", "6001\n");
        WriteFileBytes(dev + "/serial", std::string(serial) + "\n");
        std::string link = sys + "/dev/char/" + std::to_string(major(t.rdev)) + ":" + std::to_string(minor(t.rdev));
        ASSERT_EQ(symlink(tty.c_str(), link.c_str()), 0);
    };
    make(first, "1-2", "A10K5XQ");
    make(moved, "1-3", "A10K5XQ");  // the same adapter in another socket
    make(other, "1-4", "B77Q2");     // another adapter
    if (HasFatalFailure()) return;
    SetSysfsRoot(sys);
    std::string by_id = dir.path() + "/usb-FTDI_FT232R_A10K5XQ-if00-port0";
    ASSERT_EQ(symlink(first.name, by_id.c_str()), 0);
    id = OpenComm(by_id.c_str(), 1000, 300);
    ASSERT_TRUE(SetUpWatched(19200)) << CommLastErrorText();
    std::vector<RecordedCommand>& logs = InstallRecordingMainWindow();

    close(first.master);  // unplugged
    WaitUntil([&] { return CommDeviceGone(id); }, 5000);
    ASSERT_TRUE(CommDeviceGone(id));
    auto point = [&](const Tty& t) {
        ASSERT_EQ(unlink(by_id.c_str()), 0);
        ASSERT_EQ(symlink(t.name, by_id.c_str()), 0);
    };

    // Another adapter at the name: looked at, never opened.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, other.name, IN_OPEN), 0);
    point(other);
    Pass(GetCommIntervals().reopen_ms);
    Pass(GetCommIntervals().reopen_ms);
    EXPECT_TRUE(CommDeviceGone(id));
    char events[4096];
    EXPECT_EQ(read(watch, events, sizeof events), -1) << "the other adapter's tty was opened";
    close(watch);
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_NE(logs[1].text.find("ora e' un altro dispositivo (" + std::to_string(major(other.rdev)) + ":" +
                                std::to_string(minor(other.rdev)) + " USB 0403:6001 serial B77Q2"),
              std::string::npos)
        << logs[1].text;

    // The same adapter under another number: taken back, with its settings.
    point(moved);
    Pass(GetCommIntervals().reopen_ms);
    EXPECT_FALSE(CommDeviceGone(id));
    EXPECT_NE(logs.back().text.find(by_id + " di nuovo disponibile"), std::string::npos) << logs.back().text;
    termios t{};
    ASSERT_EQ(tcgetattr(moved.master, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B19200));
    ASSERT_EQ(::write(moved.master, "5AB\r", 4), 4);
    WaitUntil([] { return notified.got == "5AB\r"; }, 5000);
    EXPECT_EQ(notified.got, "5AB\r");
    CloseComm(id);
    id = -1;
    SetSysfsRoot("/sys");
    close(moved.master);
    close(other.master);
}

TEST_F(CommTest, GoneDeviceIsReopenedWithItsSettings) {
    const struct {
        int reopen_ms;
        const char* every;
    } cases[] = {{3000, "ogni 3 secondi"}, {5000, "ogni 5 secondi"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reopen_ms);
        SetCommIntervals({3000, c.reopen_ms});
        SetCommLine(&line);
        line.opens = 0;
        id = OpenComm("/dev/ttyUSB7", 1000, 300);
        ASSERT_TRUE(SetUpWatched(19200));
        std::vector<RecordedCommand>& logs = InstallRecordingMainWindow();

        line.Unplug();
        WaitUntil([&] { return CommDeviceGone(id); }, 5000);
        ASSERT_TRUE(CommDeviceGone(id));
        EXPECT_FALSE(line.is_open);
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_NE(logs[0].text.find(c.every), std::string::npos) << logs[0].text;
        line.applied = DCB{};
        Pass(c.reopen_ms);  // still unplugged: one more attempt failed quietly
        EXPECT_TRUE(CommDeviceGone(id));
        EXPECT_EQ(logs.size(), 1u);

        line.Plug();
        Pass(c.reopen_ms - 1);
        EXPECT_TRUE(CommDeviceGone(id));  // not before the next attempt
        Pass(1);
        EXPECT_FALSE(CommDeviceGone(id));
        EXPECT_EQ(line.opens, 2);
        EXPECT_EQ(line.applied.BaudRate, 19200u);
        EXPECT_EQ(line.applied.Parity, EVENPARITY);
        EXPECT_EQ(line.applied.ByteSize, 7);
        EXPECT_EQ(line.applied.fRtsflow, 1);
        ASSERT_EQ(logs.size(), 2u);
        EXPECT_NE(logs[1].text.find("/dev/ttyUSB7 di nuovo disponibile"), std::string::npos);

        // Notifications and reads work again.
        notified.got.clear();
        line.Arrive("5AB\r");
        WaitUntil([] { return notified.got == "5AB\r"; }, 5000);
        EXPECT_EQ(notified.got, "5AB\r");
        CloseComm(id);
        id = -1;
    }
}

TEST_F(CommTest, LineWithoutCtsStillSends) {
    SetCommLine(&line);
    std::vector<RecordedCommand>& logs = InstallRecordingMainWindow();
    // CTS down when the settings go on: no flow control on output.
    line.cts_down = true;
    id = OpenComm("/dev/ttyUSB3", 1000, 300);
    ASSERT_GE(id, 0);
    DCB dcb = Settings(id);
    ASSERT_EQ(SetCommState(&dcb), 0);
    EXPECT_TRUE(line.flow_dropped);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].text.find("CTS non attivo"), std::string::npos);

    // CTS seen up at first, then never: the stalled write drops it and completes.
    zarn::core::TheLogRepeats().Forget();  // logged again, not counted as a repeat
    line.cts_down = false;
    ASSERT_EQ(SetCommState(&dcb), 0);
    EXPECT_FALSE(line.flow_dropped);
    line.output_held = true;
    int64_t start = LoopNowMs();
    EXPECT_EQ(WriteComm(id, "5AB\r", 4), 4);
    EXPECT_EQ(LoopNowMs() - start, 3000);  // after the whole stall, not before
    EXPECT_EQ(line.sent, "5AB\r");
    EXPECT_EQ(logs.size(), 2u);

    // Without flow control to drop, a line that takes nothing fails the
    // write, after the stall interval it is given.
    dcb.fRtsflow = 0;
    ASSERT_EQ(SetCommState(&dcb), 0);
    SetCommIntervals({500, 3000});
    line.output_held = true;
    start = LoopNowMs();
    EXPECT_EQ(WriteComm(id, "5AB\r", 4), -1);
    EXPECT_EQ(LoopNowMs() - start, 500);
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_NE(logs[2].text.find("4 byte non inviati"), std::string::npos);
}
