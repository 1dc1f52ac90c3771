/*
 * Runs the built driver and its zarn-dde peers as child processes, polls for the text they
 * produce, and takes down a driver that lives in the test process itself. Driver and peers get the
 * same work directory and the same ZARN_DDE_DIR, which is how they find each other. StartDriver
 * has to come first, because StopDriver works on the process it creates.
 */
#include "bridge_fixture.h"

#include "core/main_window.h"
#include "link/serial_driver.h"
#include "platform/dde/dde.h"
#include "platform/window/window.h"
#include "shell/dde_bridge.h"

#include <signal.h>

#include <chrono>
#include <thread>

using namespace zarn::shell;

std::string Seps(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "<01>";
    return s;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

bool WaitForFile(const std::string& path, const std::string& text, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Looks before it checks the clock, so even a time-out of 0 gives one look.
        if (ReadFileBytes(path).find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void EndInProcessDriver() {
    using namespace zarn::core;
    DdeUninitialize(idInstReceive);
    DdeUninitialize(idInstDebug);
    DdeUninitialize(idInst);
    idInst = idInstReceive = idInstDebug = 0;
    zarn::link::close_ser();
    platform::Hwnd m = hwndMain, s = hwndStatus;
    platform::DestroyWindowProc(s);
    platform::DestroyWindowProc(m);
    platform::Windows().Destroy(s);
    platform::Windows().Destroy(m);
}

void BridgeTest::StartDriver(const std::string& settings) {
    // A pseudo-terminal keeps its last opener's settings: a fresh one each start.
    pty = std::make_unique<Pty>();
    // The settings must end in a newline, or their last line would run into "COM = ".
    WriteFileBytes(work.file("config.neb"),
                   settings + "COM = 1,9600,N,8,1\nCOM1 = " + pty->slave_path() + "\nABC = 7\n");
    driver = std::make_unique<Process>(BuiltProgram("zarndrv"), std::vector<std::string>{"--headless"},
                                       work.path(), std::vector<std::string>{Env()});
    ASSERT_TRUE(driver->WaitForStdout("ATTIVARE I TERMINALI", 5000)) << driver->Stdout() << driver->Stderr();
}

int BridgeTest::StopDriver() {
    driver->Signal(SIGTERM);
    return driver->Wait(10000);
}

std::unique_ptr<Process> BridgeTest::Peer(const std::vector<std::string>& args) {
    return std::make_unique<Process>(BuiltProgram("tools/zarn-dde"), args, work.path(),
                                     std::vector<std::string>{Env()});
}

std::unique_ptr<Process> BridgeTest::StartUser() {
    auto user = Peer({"user", "--trace"});
    // EXPECT rather than ASSERT, since gtest's fatal assertions need a function returning void.
    EXPECT_TRUE(user->WaitForStderr("advise loop started on txfile", 5000))
        << user->Stderr() << driver->Stderr();
    return user;
}

int BridgeTest::Transaction(const std::vector<std::string>& args, std::string* out) {
    auto p = Peer(args);
    // Waiting for the exit first means the output read next is complete.
    int rc = p->Wait(10000);
    if (out) *out = p->Stdout();
    return rc;
}
