/*
 * Surrounds each shell test with fresh main and error windows, on top of a loop and DDE instances
 * made once per process. SetUp installs the recorder and resets the driver state before it creates
 * the windows, since creation depends on both. TearDown detaches the window procedures, destroys
 * the windows and only then removes the recorder they live in.
 */
#include "shell_fixture.h"

#include "platform/dde/dde.h"
#include "shell/dde_bridge.h"
#include "shell/error_window.h"
#include "shell/log_window.h"
#include "shell/shell.h"
#include "core/log_print.h"
#include "core/main_window.h"

#include <cstdlib>

using namespace zarn::core;

using namespace platform;
using namespace zarn::shell;

static void StartOnce() {
    // Later tests reuse the loop and the three DDE instances; only the first SetUp gets past this
    // check.
    static bool started = false;
    if (started) return;
    started = true;
    static int argc = 1;
    static char name[] = "test_shell";
    static char* argv[] = {name, nullptr};
    LoopInit(argc, argv);
    static TempDir dde;  // lives for the whole test program
    setenv("ZARN_DDE_DIR", dde.path().c_str(), 1);
    DdeInitialize(&idInst, DDECALLBACK, kServerOptions, 0);
    DdeInitialize(&idInstReceive, DDECALLBACKRECEIVE, kClientOptions, 0);
    DdeInitialize(&idInstDebug, DDECALLBACKDEBUGGER, kClientOptions, 0);
}

void ShellTest::SetUp() {
    StartOnce();
    dir.Enter();
    SetWindowSystem(&windows);
    SetConsoleEcho(false);
    ResetDriverState();
    // Has to be set before CreateMainWindow, which starts the main window minimised when it is 0.
    DrvVisibile = 1;  // the windows shown, to be looked at
    ASSERT_TRUE(CreateMainWindow());
    DdeGetLastError(idInst);  // start every test without a pending error
}

void ShellTest::TearDown() {
    // Drop the procedures first: their WM_DESTROY would end the loop.
    Hwnd main = hwndMain, status = hwndStatus;
    DestroyWindowProc(status);
    DestroyWindowProc(main);
    windows.Destroy(status);
    windows.Destroy(main);
    SetWindowSystem(nullptr);
}

std::vector<std::string> ShellTest::Lines(Hwnd h) {
    std::vector<std::string> out;
    for (int i = 0; i < windows.Count(h); ++i) out.push_back(windows.Text(h, i));
    return out;
}

void ShellTest::Config(const std::string& text) { WriteFileBytes(dir.file("config.neb"), text); }
