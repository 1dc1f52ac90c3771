// The window system is loaded only when windows are shown: a headless
// driver maps no Qt Widgets, Gui or X11 library, and a driver with a
// display loads them from the window module.
#include "support/process.h"
#include "support/pty.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

namespace {

std::string Maps(int pid) { return ReadFileBytes("/proc/" + std::to_string(pid) + "/maps"); }

bool Maps(int pid, const char* library) { return Maps(pid).find(library) != std::string::npos; }

class WindowModule : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(dde.c_str(), 0700), 0);
        WriteFileBytes(work.file("config.neb"), "COM = 1,9600,N,7,1\nCOM1 = " + pty.slave_path() + "\n");
    }
    // Up once its DDE service is registered (with windows nothing reaches stdout).
    bool WaitUntilUp(Process& p) {
        for (int i = 0; i < 1000 && p.Running(); ++i) {
            if (PathExists(dde + "/zarndrv")) return true;
            usleep(10000);
        }
        return false;
    }
    TempDir work;
    std::string dde = work.file("dde");
    Pty pty;
};

TEST_F(WindowModule, AHeadlessDriverMapsNoWidgetsGuiOrX11) {
    Process p(BuiltProgram("zarndrv"), {"--headless"}, work.path(), {"ZARN_DDE_DIR=" + dde, "DISPLAY=:0"});
    ASSERT_TRUE(WaitUntilUp(p)) << p.Stdout() << p.Stderr();
    for (const char* lib : {"libQt6Widgets", "libQt6Gui", "libX11", "libzarn_window_qt"})
        EXPECT_FALSE(Maps(p.pid(), lib)) << lib;
    EXPECT_TRUE(Maps(p.pid(), "libQt6Core"));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(10000), 0);
}

TEST_F(WindowModule, ADriverWithADisplayLoadsTheWindowModule) {
    Process p(BuiltProgram("zarndrv"), {}, work.path(),
              {"ZARN_DDE_DIR=" + dde, "DISPLAY=:0", "QT_QPA_PLATFORM=offscreen"});
    ASSERT_TRUE(WaitUntilUp(p)) << p.Stdout() << p.Stderr();
    EXPECT_TRUE(Maps(p.pid(), "libzarn_window_qt"));
    EXPECT_TRUE(Maps(p.pid(), "libQt6Widgets"));
    EXPECT_EQ(p.Stderr().find("no windows"), std::string::npos) << p.Stderr();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(10000), 0);
}

// Installed without the windows' package, the driver on a display says
// which package brings them, and serves headless.
TEST_F(WindowModule, ADriverWithoutTheModuleNamesItsPackageAndRunsHeadless) {
    TempDir install;
    const std::string bin = install.file("bin");
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    const std::string driver = bin + "/zarndrv";
    WriteFileBytes(driver, ReadFileBytes(BuiltProgram("zarndrv")));
    ASSERT_EQ(chmod(driver.c_str(), 0755), 0);
    Process p(driver, {}, work.path(), {"ZARN_DDE_DIR=" + dde, "DISPLAY=:0", "QT_QPA_PLATFORM=offscreen"});
    ASSERT_TRUE(WaitUntilUp(p)) << p.Stdout() << p.Stderr();
    EXPECT_NE(p.Stderr().find("no windows: libzarn_window_qt.so not found in " + bin +
                              "/../lib/zarndrv (the windows come with the package zarndrv-gui); running headless"),
              std::string::npos)
        << p.Stderr();
    EXPECT_FALSE(Maps(p.pid(), "libQt6Widgets"));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(10000), 0);
}

// A start that fails on a display shuts down in order (the line and DDE
// closed, the service manager told) and then waits until its box has been
// read; SIGTERM ends the wait, with the failed start's exit code.
TEST_F(WindowModule, AFailedStartShutsDownThenWaitsForItsBox) {
    WriteFileBytes(work.file("config.neb"), "COM = 1,9600,N,7,1\nCOM1 = /dev/no-such-tty\n");
    const std::string notify = work.file("notify");
    int manager = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", notify.c_str());
    ASSERT_EQ(bind(manager, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    Process p(BuiltProgram("zarndrv"), {}, work.path(),
              {"ZARN_DDE_DIR=" + dde, "DISPLAY=:0", "QT_QPA_PLATFORM=offscreen", "NOTIFY_SOCKET=" + notify});
    pollfd pf{manager, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 10000), 1) << p.Stderr();
    char buf[64] = {};
    ASSERT_GT(recv(manager, buf, sizeof buf - 1, 0), 0);
    EXPECT_STREQ(buf, "STOPPING=1");
    close(manager);
    // STOPPING=1 starts the shutdown; the DDE service goes right after it.
    for (int i = 0; i < 1000 && PathExists(dde + "/zarndrv"); ++i) usleep(10000);
    EXPECT_FALSE(PathExists(dde + "/zarndrv")) << "the DDE service is withdrawn";
    // Still there for the operator to read the box.
    EXPECT_EQ(p.Wait(500), -1);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(10000), 1) << p.Stderr();
}

}  // namespace
