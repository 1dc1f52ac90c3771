// The driver in this process with its real Qt windows (offscreen) and a
// PC application (zarn-dde user) in another: what the PC application sends
// is logged as transmitted, in red, and what came from the line in black.
#include "bridge_fixture.h"
#include "link/serial_driver.h"
#include "platform/dde/dde.h"
#include "platform/window/window.h"
#include "shell/dde_bridge.h"
#include "shell/shell.h"
#include "support/line_frames.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/temp_dir.h"
#include "core/main_window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace zarn::core;
using namespace zarn::link;

using namespace platform;
using namespace zarn::shell;

// Under LeakSanitizer: fontconfig, loaded by Qt for the fonts, keeps a
// block for the whole process that it never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

// The Qt windows, with message boxes recorded instead of waiting for a
// click nobody gives.
class QtWithoutBoxes : public WindowSystem {
public:
    // Bound once, when the object is made, so the object has to be constructed after the windowing
    // side has been initialised. All calls except MessageBox go through to this system, so the
    // lines and colours read in the test are those the real Qt windows hold.
    WindowSystem& qt = *QtWindowSystem();
    std::vector<std::string> boxes;

    bool Create(Hwnd h, const ListWindowSpec& s) override { return qt.Create(h, s); }
    void Destroy(Hwnd h) override { qt.Destroy(h); }
    bool Exists(Hwnd h) override { return qt.Exists(h); }
    int Insert(Hwnd h, int pos, const char* t) override { return qt.Insert(h, pos, t); }
    int Delete(Hwnd h, int pos) override { return qt.Delete(h, pos); }
    void Reset(Hwnd h) override { qt.Reset(h); }
    int Count(Hwnd h) override { return qt.Count(h); }
    std::string Text(Hwnd h, int pos) override { return qt.Text(h, pos); }
    uint32_t LineColour(Hwnd h, int pos) override { return qt.LineColour(h, pos); }
    int SetSelection(Hwnd h, int pos) override { return qt.SetSelection(h, pos); }
    int Selection(Hwnd h) override { return qt.Selection(h); }
    void SetRedraw(Hwnd h, bool on) override { qt.SetRedraw(h, on); }
    void Show(Hwnd h, int sw) override { qt.Show(h, sw); }
    bool IsVisible(Hwnd h) override { return qt.IsVisible(h); }
    bool IsMinimized(Hwnd h) override { return qt.IsMinimized(h); }
    void Update(Hwnd h) override { qt.Update(h); }
    void RefreshIcon(Hwnd h) override { qt.RefreshIcon(h); }
    void SetIcon(Hwnd h, IconId i) override { qt.SetIcon(h, i); }
    IconId Icon(Hwnd h) override { return qt.Icon(h); }
    bool WindowRect(Hwnd h, Rect* r) override { return qt.WindowRect(h, r); }
    void Touch(Hwnd h) override { qt.Touch(h); }
    Hwnd WindowFromPoint(int x, int y) override { return qt.WindowFromPoint(x, y); }
    void SetFocus(Hwnd h) override { qt.SetFocus(h); }
    Hwnd Focus() override { return qt.Focus(); }
    void SetArrowCursor(Hwnd h) override { qt.SetArrowCursor(h); }
    int ShowCursor(bool show) override { return qt.ShowCursor(show); }
    // Answers at once as if OK had been pressed, so the driver carries on while the test can still
    // see that a box came up. A null text is kept as an empty string, because a std::string must
    // not be built from a null pointer.
    int MessageBox(Hwnd, const char* text, const char*, int) override {
        boxes.push_back(text ? text : "");
        return IDOK;
    }
    void ScreenSize(int* w, int* h) override { qt.ScreenSize(w, h); }
    int CaptionHeight() override { return qt.CaptionHeight(); }
};

// Gives the first line equal to the whole text, or -1 when there is none; a line that merely
// contains the text does not count.
int LineIndex(Hwnd h, const std::string& text) {
    for (int i = 0; i < Windows().Count(h); ++i)
        if (Windows().Text(h, i) == text) return i;
    return -1;
}

TEST(DriverWindow, PcApplicationTextIsLoggedRedAsTransmitted) {
    // Static because a Qt application object keeps referring to argc and argv for as long as it
    // lives, which can be longer than this test body.
    static int argc = 1;
    static char name[] = "test_bridge";
    static char* argv[] = {name, nullptr};
    ASSERT_TRUE(LoopInitWithWindows(argc, argv)) << WindowModuleError();
    WindowSystemInit();
    TempDir work, dde;
    work.Enter();
    setenv("ZARN_DDE_DIR", dde.path().c_str(), 1);
    QtWithoutBoxes windows;
    // The system is installed before CreateMainWindow, so that the driver's windows are created
    // through it and a box raised during start-up is recorded too.
    SetWindowSystem(&windows);

    Pty pty;
    WriteFileBytes(work.file("config.neb"),
                   "V = 4\nSTX = 1\nVISIBILE = 1\nCOM = 1,9600,N,8,1\nCOM1 = " + pty.slave_path() + "\n");
    ReadDisplaySettings();
    ASSERT_TRUE(CreateMainWindow());
    // One server instance and two client instances, each with its own callback; EndInProcessDriver
    // ends these same three ids.
    ASSERT_EQ(DdeInitialize(&idInst, DDECALLBACK, kServerOptions, 0), DMLERR_NO_ERROR);
    ASSERT_EQ(DdeInitialize(&idInstReceive, DDECALLBACKRECEIVE, kClientOptions, 0), DMLERR_NO_ERROR);
    ASSERT_EQ(DdeInitialize(&idInstDebug, DDECALLBACKDEBUGGER, kClientOptions, 0), DMLERR_NO_ERROR);
    SendCommand(CmdInit, nullptr);
    // On failure the first recorded text is printed; boxes[0] is evaluated only then, when the
    // list is known not to be empty.
    ASSERT_TRUE(windows.boxes.empty()) << windows.boxes[0];

    Process user(BuiltProgram("tools/zarn-dde"), {"user"}, work.path(), {"ZARN_DDE_DIR=" + dde.path()});
    // The driver runs in this process, so the wait has to keep dispatching its events: a plain
    // blocking wait would keep it from connecting back to the peer. The message is written only
    // after the advise loop on "txfile" stands, as the answer comes back over that loop.
    ASSERT_TRUE(WaitUntil([&] { return user.Stderr().find("advise loop started on txfile") != std::string::npos; },
                          5000))
        << user.Stderr();
    pty.Write(LineFrame("3A"));
    ASSERT_TRUE(WaitUntil([&] { return user.Stdout().find("3<01>A") != std::string::npos; }, 3000));
    user.WriteStdin("3HELLO\n");
    // LineIndex stays at -1 until the answer is logged, so the colour checks below have a line to
    // look at. The digit that leads "3HELLO" is shown as [03], and the closing carriage return as
    // <13>.
    ASSERT_TRUE(WaitUntil([&] { return LineIndex(hwndMain, "TX: [03]HELLO<13>") >= 0; }, 3000));

    EXPECT_EQ(windows.LineColour(hwndMain, LineIndex(hwndMain, "TX: [03]HELLO<13>")), Rgb(255, 0, 0));
    EXPECT_EQ(windows.LineColour(hwndMain, LineIndex(hwndMain, "RX: [03]A<13>")), Rgb(0, 0, 0));
    EXPECT_EQ(windows.LineColour(hwndMain, LineIndex(hwndMain, "Rx #1  [3]: <3A>")), Rgb(0, 0, 0));
    // The message came in framed, so the answer goes out framed as well.
    EXPECT_EQ(pty.ReadUntilSuffix("\x1F", 2000), LineFrame("3HELLO"));
    EXPECT_TRUE(windows.boxes.empty());

    // The driver is taken down while the window system is still installed, since its windows are
    // destroyed through it. The pointer is then reset before the local object it refers to goes
    // out of scope.
    EndInProcessDriver();
    SetWindowSystem(nullptr);
    // Has to come after the driver's DDE instances have ended: the peer's input is still open, and
    // it is the loss of the server that makes it leave, with exit code 6.
    EXPECT_EQ(user.Wait(5000), 6);  // its watched server left
}

}  // namespace
