// No box stops the driver. A box raised inside the line's handler, in the
// middle of a batch (a "Y." message whose debugger cannot start), leaves the
// rest of the batch and what follows to be answered in order; the PC
// application's answer reaches the line through DDE; the tick goes on; an
// ADVSTOP is answered (and raises a box of its own); all while the boxes are
// open. Once with the real Qt windows (offscreen) in this process, where the
// boxes are on screen and nobody clicks them, and once with the headless
// driver, whose boxes go to standard error.
#include "bridge_fixture.h"
#include "core/main_window.h"
#include "link/serial_driver.h"
#include "platform/dde/dde.h"
#include "platform/loop/loop.h"
#include "platform/window/window.h"
#include "shell/dde_bridge.h"
#include "shell/log_window.h"
#include "shell/shell.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace zarn::core;
using namespace zarn::link;

using namespace platform;
using namespace zarn::shell;

namespace {

// The site: setup questions the driver answers itself from config.neb, and
// a debugger that is not there.
const std::string kSettings = "V = 1\nSTX = 1\nVISIBILE = 1\nDEBUGGER = /nonexistent/zarnbox\n"
                              "Q1 = one\nQ2 = two\nQ3 = three\n";
const std::string kDebuggerBox =
    "Debugging Tolvo: can' t start the debugger /nonexistent/zarnbox. Try manually and restart the Tolvo!";
const std::string kUserBox = "ZarnUser has disconnected.";
// One write, so one batch: the box comes up between its first message and the two after it.
const std::string kBatch = LineFrame("5Y.\x01" "ABC") + LineFrame("/Q1") + LineFrame("/Q2");
const std::string kBatchReplies = LineFrame("/one") + LineFrame("/two");
const std::string kPcMessage = "3<01>A" + Seps(15) + "\n";

// The boxes on screen, by text.
std::vector<std::string> BoxesShown() {
    std::vector<std::string> texts;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w))
            if (box->isVisible()) texts.push_back(box->text().toStdString());
    return texts;
}

bool Shown(const std::string& text) {
    for (const std::string& t : BoxesShown())
        if (t == text) return true;
    return false;
}

TEST(BoxOnScreen, TheLineTheTickAndDdeAreServedWhileBoxesAreOpen) {
    static int argc = 1;
    static char name[] = "test_bridge";
    static char* argv[] = {name, nullptr};
    ASSERT_TRUE(LoopInitWithWindows(argc, argv)) << WindowModuleError();
    WindowSystemInit();
    SetWindowSystem(nullptr);  // the real Qt windows, boxes and all
    TempDir work, dde;
    work.Enter();
    setenv("ZARN_DDE_DIR", dde.path().c_str(), 1);
    Pty pty;
    WriteFileBytes(work.file("config.neb"), kSettings + "COM = 1,9600,N,8,1\nCOM1 = " + pty.slave_path() + "\n");
    ReadDisplaySettings();
    // Another driver test in this process may have left its state behind.
    idInst = idInstReceive = idInstDebug = 0;
    hConvClient = hConvDebug = 0;
    Deconnecting = 0;
    ASSERT_TRUE(CreateMainWindow());
    ASSERT_EQ(DdeInitialize(&idInst, DDECALLBACK, kServerOptions, 0), DMLERR_NO_ERROR);
    ASSERT_EQ(DdeInitialize(&idInstReceive, DDECALLBACKRECEIVE, kClientOptions, 0), DMLERR_NO_ERROR);
    ASSERT_EQ(DdeInitialize(&idInstDebug, DDECALLBACKDEBUGGER, kClientOptions, 0), DMLERR_NO_ERROR);
    SendCommand(CmdInit, nullptr);
    ASSERT_TRUE(BoxesShown().empty());

    // What the driver writes on the line, as the loop reads it.
    std::string line;
    WatchId line_watch = WatchFd(pty.master(), [&] {
        char buf[512];
        ssize_t n = read(pty.master(), buf, sizeof buf);
        if (n > 0) line.append(buf, size_t(n));
    });
    auto LineEndsWith = [&](const std::string& tail) {
        return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    };
    // A box that waits for its click is the fault: it is clicked here, so
    // that the test ends, and noted. The same round keeps the waits below
    // looking at what other processes write.
    std::vector<std::string> waited;
    QTimer guard;
    QObject::connect(&guard, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            waited.push_back(box->text().toStdString());
            box->done(QMessageBox::Ok);
        }
    });
    guard.start(10);

    Process user(BuiltProgram("tools/zarn-dde"), {"user", "--trace"}, work.path(), {"ZARN_DDE_DIR=" + dde.path()});
    ASSERT_TRUE(WaitUntil([&] { return user.Stderr().find("advise loop started on txfile") != std::string::npos; },
                          10000))
        << user.Stderr();

    pty.Write(kBatch);
    ASSERT_TRUE(WaitUntil([&] { return line.size() >= kBatchReplies.size() || !waited.empty(); }, 10000)) << line;
    EXPECT_EQ(line, kBatchReplies);
    EXPECT_TRUE(Shown(kDebuggerBox));

    // Through the PC application: its answer is a DDE callback.
    pty.Write(LineFrame("3A"));
    ASSERT_TRUE(WaitUntil([&] { return user.Stdout().find(kPcMessage) != std::string::npos; }, 10000));
    user.WriteStdin("3HELLO\n");
    EXPECT_TRUE(WaitUntil([&] { return LineEndsWith(LineFrame("3HELLO")); }, 10000)) << line;

    // The tick: the icon goes back to idle 50 ticks after the last line.
    EXPECT_TRUE(WaitUntil([] { return TimerIcona == 0; }, 10000)) << TimerIcona;
    EXPECT_EQ(Windows().Icon(hwndMain), Icon0);

    // The PC application's ADVSTOP is answered, and its box comes up too.
    Process advstop(BuiltProgram("tools/zarn-dde"), {"advstop", "zarndrv", "vud", "rxfile"}, work.path(),
                    {"ZARN_DDE_DIR=" + dde.path()});
    ASSERT_TRUE(WaitUntil([&] { return !advstop.Running(); }, 15000));
    EXPECT_EQ(advstop.Wait(0), 0) << advstop.Stderr();
    EXPECT_TRUE(Shown(kUserBox));

    pty.Write(LineFrame("/Q3"));
    EXPECT_TRUE(WaitUntil([&] { return LineEndsWith(LineFrame("/three")); }, 10000)) << line;
    EXPECT_EQ(line, kBatchReplies + LineFrame("3HELLO") + LineFrame("/three"));

    EXPECT_TRUE(waited.empty()) << "a box waited for its click: " << waited[0];
    EXPECT_TRUE(Shown(kDebuggerBox));
    EXPECT_EQ(BoxesShown().size(), 2u);
    // The operator confirms them; nothing else follows.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w)) box->button(QMessageBox::Ok)->click();
    QApplication::processEvents();
    EXPECT_TRUE(BoxesShown().empty());

    guard.stop();
    UnwatchFd(line_watch);
    EndInProcessDriver();
}

using BoxHeadless = BridgeTest;

TEST_F(BoxHeadless, TheLineAndDdeAreServedAroundEachBox) {
    StartDriver(kSettings);
    auto user = StartUser();

    pty->Write(kBatch);
    EXPECT_TRUE(driver->WaitForStderr(Box(kDebuggerBox), 5000)) << driver->Stderr();
    EXPECT_EQ(pty->ReadUntilSuffix(kBatchReplies, 5000), kBatchReplies);

    pty->Write(LineFrame("3A"));
    ASSERT_TRUE(user->WaitForStdout(kPcMessage, 5000)) << user->Stderr();
    user->WriteStdin("3HELLO\n");
    EXPECT_EQ(pty->ReadUntilSuffix("\x1F", 5000), LineFrame("3HELLO"));

    EXPECT_EQ(Transaction({"advstop", "zarndrv", "vud", "rxfile"}), 0);
    EXPECT_TRUE(driver->WaitForStderr(Box(kUserBox), 5000)) << driver->Stderr();

    pty->Write(LineFrame("/Q3"));
    EXPECT_EQ(pty->ReadUntilSuffix("\x1F", 5000), LineFrame("/three"));
    EXPECT_EQ(StopDriver(), 0);
}

}  // namespace
