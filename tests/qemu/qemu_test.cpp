// The driver on the kernel's own serial drivers, in a qemu guest: the 16550
// UART takes every setting as configured (seen in qemu's own trace of the
// UART), a whole zarnsim scenario passes byte for byte through the UART and
// through the emulated FTDI adapter, the adapter unplugged and plugged again
// is reopened only when it is the same one, and a break on the UART is
// logged and answered with a NAK. Without qemu, or when the guest does not
// boot, each test skips saying what was not checked.
#include "guest.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

namespace {

// Shell helpers for the guest's script.
const char kGuestLib[] =
    "export ZARN_DDE_DIR=/tmp/dde\n"
    "mkdir -p /tmp/dde && chmod 700 /tmp/dde\n"
    "wait_for() { n=0; while ! eval \"$1\"; do n=$((n+1)); [ $n -gt $2 ] && return 1; sleep 0.1; done; }\n"
    // What a USB adapter's tty shows of itself under /sys.
    "usb_identity() { u=$(readlink -f /sys/class/tty/$1/device/../..);"
    " echo \"$1 $(cat $u/idVendor):$(cat $u/idProduct) serial $(cat $u/serial) ($(cat $u/manufacturer), $(cat $u/product))\"; }\n"
    // udev's /dev/serial/by-id names, which follow an adapter to its ttyUSBn.
    "by_id() { while :; do mkdir -p /dev/serial/by-id;"
    " for t in /sys/class/tty/ttyUSB*; do [ -e $t ] || continue; u=$(readlink -f $t/device/../..);"
    "  ln -sfn ../../${t##*/} /dev/serial/by-id/usb-FTDI_$(cat $u/serial)-if00-port0; done;"
    " for l in /dev/serial/by-id/*; do [ -e $l ] || rm -f $l; done; sleep 0.1; done; }\n";

// The driver runs until the host leaves the file "stop" in the share.
std::string DriverUntilStop(const std::string& device) {
    return std::string(kGuestLib) + "wait_for '[ -e " + device + " ]' 300 || echo 'no " + device + "'\n" +
           "zarndrv --headless >driver.out 2>&1 &\n"
           "pid=$!\n"
           "wait_for '[ -e stop ]' 3000\n"
           "kill $pid; wait $pid; echo $? >driver.rc\n";
}

class QemuTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = Guest::Prepare();
        if (!why.empty()) GTEST_SKIP() << "not checked (the driver on the kernel's 16550 and FTDI drivers): " << why;
    }

    std::string share(const std::string& name) const { return dir.file(name); }

    // zarnsim's line for the guest's device, with the fixture in the share.
    bool StartSimulator(const std::string& com1, const std::vector<std::string>& more) {
        std::vector<std::string> args = {"--setup", "-d", dir.path(), "--com1", com1, "-s", "archives", "--verbose"};
        args.insert(args.end(), more.begin(), more.end());
        sim = std::make_unique<Process>(BuiltProgram("tools/zarnsim"), args, dir.path());
        if (!sim->WaitForStdout("fixture files written", 30000)) return false;
        std::string out = sim->Stdout();
        size_t at = out.find("zarnsim: line ");
        if (at == std::string::npos) return false;
        line = out.substr(at + 14, out.find('\n', at) - at - 14);
        return true;
    }

    // Boots the guest; false when it does not come up (the test then skips).
    bool Boot(const std::vector<std::string>& devices, const std::string& script, std::string* why) {
        WriteFileBytes(share("guest.sh"), script);
        guest = std::make_unique<Guest>(dir.path(), devices);
        return guest->WaitUp(120000, why);
    }

    // The simulator's end, the driver stopped, the guest off.
    void Finish(int sim_timeout_ms) {
        int rc = sim->Wait(sim_timeout_ms);
        EXPECT_EQ(rc, 0) << sim->Stdout() << sim->Stderr() << "\n--- driver:\n" << Tail(share("driver.out"));
        EXPECT_NE(sim->Stdout().find("zarnsim: PASS"), std::string::npos) << sim->Stdout();
        WriteFileBytes(share("stop"), "");
        EXPECT_EQ(guest->WaitOff(60000), 0) << guest->Console();
        EXPECT_EQ(ReadFileBytes(share("driver.rc")), "0\n") << Tail(share("driver.out"));
    }

    static std::string Tail(const std::string& path) {
        std::string s = ReadFileBytes(path);
        return s.substr(s.size() > 4000 ? s.size() - 4000 : 0);
    }

    TempDir dir;
    std::string line;
    std::unique_ptr<Process> sim;
    std::unique_ptr<Guest> guest;
};

#define BOOT_OR_SKIP(devices, script)                                                        \
    do {                                                                                     \
        std::string why_;                                                                    \
        if (!Boot(devices, script, &why_))                                                   \
            GTEST_SKIP() << "not checked (the guest did not boot): " << why_;                \
    } while (0)

std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

std::string Visible(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        char hex[8];
        std::snprintf(hex, sizeof hex, c >= 0x20 && c < 0x7F && c != '<' ? "%c" : "<%02X>", c);
        out += hex;
    }
    return out;
}

bool HasWord(const std::string& text, const std::string& word) {
    for (const std::string& w : Words(text))
        if (w == word) return true;
    return false;
}

TEST_F(QemuTest, TheUartTakesEverySettingAsConfigured) {
    struct Case {
        const char* com;       // COM = 1,...
        const char* trace;     // qemu's view of the UART
        const char* termios;   // the guest kernel's, as stty shows it
    } cases[] = {
        {"9600,E,7,1", "baudrate=9600 parity='E' data=7 stop=1", "parenb -parodd -cmspar cs7 -cstopb"},
        {"115200,E,7,1", "baudrate=115200 parity='E' data=7 stop=1", "parenb -parodd -cmspar cs7 -cstopb"},
        {"1200,O,7,2", "baudrate=1200 parity='O' data=7 stop=2", "parenb parodd -cmspar cs7 cstopb"},
        // The UART's stick-parity bit is not in qemu's trace: mark shows as
        // odd, space as even; the termios tell them apart.
        {"9600,M,7,1", "baudrate=9600 parity='O' data=7 stop=1", "parenb parodd cmspar cs7 -cstopb"},
        {"9600,S,7,1", "baudrate=9600 parity='E' data=7 stop=1", "parenb -parodd cmspar cs7 -cstopb"},
    };
    // The fixture's config.neb, its COM line changed for each setting.
    Process fixture(BuiltProgram("tools/zarnsim"), {"--write-fixtures", "-d", dir.path(), "--com1", "/dev/ttyS1"},
                    dir.path());
    ASSERT_EQ(fixture.Wait(30000), 0) << fixture.Stderr();
    std::string script = kGuestLib;
    script += "i=0\nfor s in";
    for (const Case& c : cases) script += std::string(" ") + c.com;
    script +=
        "; do\n"
        "  i=$((i+1))\n"
        "  sed -i \"s/^COM = .*/COM = 1,$s\\r/\" config.neb\n"
        "  zarndrv --headless >driver-$i.out 2>&1 &\n"
        "  pid=$!\n"
        "  wait_for \"grep -q 'Linea di comunicazione aperta' driver-$i.out\" 300\n"
        "  stty -F /dev/ttyS1 -a | tr '\\n' ' ' >stty-$i.txt\n"
        "  kill $pid; wait $pid\n"
        "done\n";
    BOOT_OR_SKIP((std::vector<std::string>{"-chardev", "null,id=s1", "-device", "isa-serial,chardev=s1,index=1"}),
                 script);
    ASSERT_EQ(guest->WaitOff(120000), 0) << guest->Console();

    // ttyS1's lines of the trace (the console on ttyS0 runs 8 data bits),
    // each case's line found after the one before.
    std::vector<std::string> seen;
    std::istringstream trace(guest->Trace());
    for (std::string l; std::getline(trace, l);)
        if (l.find("serial_update_parameters") != std::string::npos && l.find("data=7") != std::string::npos)
            seen.push_back(l.substr(l.find("baudrate=")));
    size_t at = 0;
    int i = 0;
    for (const Case& c : cases) {
        ++i;
        SCOPED_TRACE(c.com);
        EXPECT_TRUE(FileHas(share("driver-" + std::to_string(i) + ".out"), "Linea di comunicazione aperta"))
            << ReadFileBytes(share("driver-" + std::to_string(i) + ".out"));
        while (at < seen.size() && seen[at] != c.trace) at++;
        EXPECT_LT(at, seen.size()) << "qemu never saw " << c.trace << "; it saw:\n" << guest->Trace();
        std::string stty = ReadFileBytes(share("stty-" + std::to_string(i) + ".txt"));
        for (const std::string& w : Words(c.termios)) EXPECT_TRUE(HasWord(stty, w)) << w << " in " << stty;
        std::printf("COM = 1,%-13s qemu: serial_update_parameters %s   guest: %s\n", c.com,
                    at < seen.size() ? seen[at].c_str() : "(none)", c.termios);
    }
}

TEST_F(QemuTest, AScenarioPassesThroughTheUartByteForByte) {
    ASSERT_TRUE(StartSimulator("/dev/ttyS1", {})) << sim->Stdout() << sim->Stderr();
    BOOT_OR_SKIP((std::vector<std::string>{"-chardev", "serial,id=s1,path=" + line, "-device",
                                           "isa-serial,chardev=s1,index=1"}),
                 DriverUntilStop("/dev/ttyS1"));
    Finish(120000);
    EXPECT_NE(guest->Trace().find("baudrate=115200 parity='E' data=7 stop=1"), std::string::npos) << guest->Trace();
    std::printf("%s", sim->Stdout().c_str());
}

// The adapter's identities as the guest sees them under /sys, a line at
// each change, and the driver until the host says stop.
std::string UsbScript(const std::string& device) {
    return std::string(kGuestLib) +
           "usb_log() { last=; while :; do now=$(for t in /sys/class/tty/ttyUSB*; do [ -e $t ] && usb_identity ${t##*/}; done);"
           " [ \"$now\" != \"$last\" ] && echo \"${now:-no adapter}\" >>usb.log; last=$now; sleep 0.1; done; }\n"
           "usb_log &\nby_id &\n" +
           DriverUntilStop(device).substr(sizeof kGuestLib - 1);
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

class QemuUsbTest : public QemuTest {
protected:
    // The driver's output, and the guest's adapters for a failure's message.
    std::string DriverLog() { return ReadFileBytes(share("driver.out")); }
    std::string State() { return Tail(share("driver.out")) + "\n--- adapters:\n" + ReadFileBytes(share("usb.log")); }
    // Waits until the driver's output holds `what` n times.
    bool DriverSaid(const std::string& what, size_t n, int timeout_ms = 30000) {
        return WaitFor([&] { return Count(DriverLog(), what) >= n; }, timeout_ms);
    }
    void Plug(const std::string& id, const std::string& chardev, const std::string& serial) {
        std::printf("monitor: device_add usb-serial,id=%s,serial=%s\n", id.c_str(), serial.c_str());
        // qemu frees the chardev of an unplugged adapter a moment after
        // the adapter is gone; until then it says so, and adds nothing.
        std::string answer;
        WaitFor([&] {
            answer = guest->Monitor("device_add usb-serial,id=" + id + ",bus=xhci.0,chardev=" + chardev +
                                    ",serial=" + serial);
            return answer.find("is in use") == std::string::npos;
        }, 20000);
        EXPECT_EQ(answer.find("rror"), std::string::npos) << answer.substr(answer.rfind("\n", answer.find("rror")));
    }
    // The chardev is free for the next adapter once qemu has let go of
    // this one.
    void Unplug(const std::string& id) {
        std::printf("monitor: device_del %s\n", id.c_str());
        std::string answer = guest->Monitor("device_del " + id);
        EXPECT_EQ(answer.find("rror"), std::string::npos) << answer.substr(answer.rfind("\n", answer.find("rror")));
        EXPECT_TRUE(WaitFor([&] { return guest->Monitor("info usb").find("ID: " + id) == std::string::npos; }, 20000));
    }
    void Show() {
        std::printf("guest's adapters (/sys), at each change:\n%s", ReadFileBytes(share("usb.log")).c_str());
        std::string log = DriverLog();
        std::istringstream in(log);
        std::printf("the driver's port lines:\n");
        for (std::string l; std::getline(in, l);)
            if (l.find("Porta seriale") != std::string::npos) std::printf("  %s\n", l.c_str());
    }
    const std::vector<std::string> usb_ = {"-device", "qemu-xhci,id=xhci"};
};

TEST_F(QemuUsbTest, TheAdapterUnpluggedIsReopenedWhenItComesBackAndRefusedWhenAnotherComes) {
    ASSERT_TRUE(StartSimulator("/dev/ttyUSB0", {"--lossy"})) << sim->Stdout() << sim->Stderr();
    std::vector<std::string> devices = usb_;
    devices.insert(devices.end(), {"-chardev", "serial,id=u1,path=" + line, "-device",
                                   "usb-serial,id=a1,bus=xhci.0,chardev=u1,serial=ZARN0001"});
    BOOT_OR_SKIP(devices, UsbScript("/dev/ttyUSB0"));
    ASSERT_TRUE(sim->WaitForStdout("line 4 xload MAGAZZ: ok", 60000)) << sim->Stdout() << DriverLog();

    // The same adapter out and in again: reopened, the series goes on.
    Unplug("a1");
    ASSERT_TRUE(DriverSaid("non disponibile", 1)) << State();
    Plug("a2", "u1", "ZARN0001");
    ASSERT_TRUE(DriverSaid("di nuovo disponibile", 1)) << State();

    // Another adapter at the same name: refused, both identities logged;
    // the first one back is taken again.
    Unplug("a2");
    ASSERT_TRUE(DriverSaid("non disponibile", 2)) << State();
    Plug("b1", "u1", "ZARN0002");
    ASSERT_TRUE(DriverSaid("ora e' un altro dispositivo", 1)) << State();
    EXPECT_TRUE(FileHas(share("driver.out"), "serial ZARN0002, era ")) << DriverLog();
    EXPECT_TRUE(FileHas(share("driver.out"), "serial ZARN0001)")) << DriverLog();
    EXPECT_EQ(Count(DriverLog(), "di nuovo disponibile"), 1u) << DriverLog();
    Unplug("b1");
    Plug("a3", "u1", "ZARN0001");
    ASSERT_TRUE(DriverSaid("di nuovo disponibile", 2)) << State();

    Finish(180000);
    EXPECT_TRUE(FileHas(share("usb.log"), "ttyUSB0 0403:6001 serial ZARN0001")) << ReadFileBytes(share("usb.log"));
    EXPECT_TRUE(FileHas(share("usb.log"), "ttyUSB0 0403:6001 serial ZARN0002")) << ReadFileBytes(share("usb.log"));
    Show();
    std::printf("%s", sim->Stdout().substr(sim->Stdout().find("zarnsim: scenario")).c_str());
}

// The adapter's serial number (with vendor and product) is its identity,
// not the device number of its ttyUSBn.
TEST_F(QemuUsbTest, TheIdentityFollowsTheAdapterToAnotherTtyUSB) {
    const std::string by_id = "/dev/serial/by-id/usb-FTDI_ZARN0001-if00-port0";
    ASSERT_TRUE(StartSimulator(by_id, {"--lossy"})) << sim->Stdout() << sim->Stderr();
    std::vector<std::string> devices = usb_;
    devices.insert(devices.end(), {"-chardev", "serial,id=u1,path=" + line, "-chardev", "file,id=n1,path=" + share(".other"), "-device",
                                   "usb-serial,id=a1,bus=xhci.0,chardev=u1,serial=ZARN0001"});
    BOOT_OR_SKIP(devices, UsbScript(by_id));
    ASSERT_TRUE(sim->WaitForStdout("line 4 xload MAGAZZ: ok", 60000)) << sim->Stdout() << DriverLog();

    // Out; another adapter takes ttyUSB0; the first comes back as ttyUSB1,
    // where its by-id name now points.
    Unplug("a1");
    ASSERT_TRUE(DriverSaid("non disponibile", 1)) << State();
    Plug("b1", "n1", "ZARN0009");
    ASSERT_TRUE(WaitFor([&] { return FileHas(share("usb.log"), "ttyUSB0 0403:6001 serial ZARN0009"); }, 20000))
        << ReadFileBytes(share("usb.log"));
    Plug("a2", "u1", "ZARN0001");
    ASSERT_TRUE(WaitFor([&] { return FileHas(share("usb.log"), "ttyUSB1 0403:6001 serial ZARN0001"); }, 20000))
        << ReadFileBytes(share("usb.log"));
    ASSERT_TRUE(DriverSaid("di nuovo disponibile", 1)) << State();

    Finish(180000);
    EXPECT_EQ(Count(DriverLog(), "ora e' un altro dispositivo"), 0u) << DriverLog();
    Show();
    std::printf("%s", sim->Stdout().substr(sim->Stdout().find("zarnsim: scenario")).c_str());
}

// The guest's ttyS1 behind a telnet-mode socket of qemu's: the host's end
// of the line, where IAC BREAK makes the UART see a break.
class TelnetLine {
public:
    explicit TelnetLine(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~TelnetLine() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    void Send(const std::string& bytes) { ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    // What came from the guest so far, read for up to `ms`; qemu's own
    // telnet options (IAC and two bytes) left out.
    bool ReadUntil(char byte, int ms) {
        return WaitFor([&] {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 0) > 0) {
                char buf[256];
                ssize_t n = read(fd_, buf, sizeof buf);
                for (ssize_t i = 0; i < n; i++) {
                    if (skip_ > 0) {
                        skip_--;
                    } else if (buf[i] == '\xFF') {
                        skip_ = 2;
                    } else {
                        got += buf[i];
                    }
                }
            }
            return got.find(byte) != std::string::npos;
        }, ms);
    }
    std::string got;

private:
    int fd_ = -1;
    int skip_ = 0;
};

TEST_F(QemuTest, ABreakOnTheUartIsLoggedAndAnsweredWithANak) {
    Process fixture(BuiltProgram("tools/zarnsim"), {"--write-fixtures", "-d", dir.path(), "--com1", "/dev/ttyS1"},
                    dir.path());
    ASSERT_EQ(fixture.Wait(30000), 0) << fixture.Stderr();
    const std::string sock = share(".line");
    BOOT_OR_SKIP((std::vector<std::string>{"-chardev", "socket,id=s1,path=" + sock + ",server=on,wait=off,telnet=on",
                                           "-device", "isa-serial,chardev=s1,index=1"}),
                 DriverUntilStop("/dev/ttyS1"));
    TelnetLine tel(sock);
    ASSERT_TRUE(tel.ok());
    ASSERT_TRUE(WaitFor([&] { return FileHas(share("driver.out"), "Linea di comunicazione aperta"); }, 60000))
        << Tail(share("driver.out"));

    // IAC BREAK; qemu takes every IAC command as three bytes, so a third
    // byte goes with it.
    tel.Send(std::string("\xFF\xF3\0", 3));
    ASSERT_TRUE(WaitFor([&] { return FileHas(share("driver.out"), "Break dalla linea seriale"); }, 20000))
        << Tail(share("driver.out"));
    // The next whole message (the frame of "5AB") is dropped and answered
    // with the NAK.
    tel.Send("\x1E" "5AB\r\x36\x1F");
    EXPECT_TRUE(tel.ReadUntil('\x1F', 20000)) << Tail(share("driver.out"));
    EXPECT_EQ(Visible(tel.got), "<1E><15><0D><15><1F>") << Tail(share("driver.out"));
    EXPECT_TRUE(WaitFor([&] { return FileHas(share("driver.out"), "NAK inviato"); }, 10000)) << Tail(share("driver.out"));

    WriteFileBytes(share("stop"), "");
    EXPECT_EQ(guest->WaitOff(60000), 0) << guest->Console();
    EXPECT_EQ(ReadFileBytes(share("driver.rc")), "0\n") << Tail(share("driver.out"));
    std::istringstream log(ReadFileBytes(share("driver.out")));
    std::printf("host: IAC BREAK, then the frame of 5AB; the driver's lines:\n");
    for (std::string l; std::getline(log, l);)
        if (l.find("Break") != std::string::npos || l.find("NAK") != std::string::npos ||
            l.find("Errore nel messaggio") != std::string::npos)
            std::printf("  %s\n", l.c_str());
    std::printf("bytes back on the line: %s\n", Visible(tel.got).c_str());
}

}  // namespace
