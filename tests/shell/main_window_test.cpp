// The main window: settings read at start, the verbosity keys, the tick's
// countdowns, and the frame and transmit commands over a real
// pseudo-terminal.
#include "shell_fixture.h"

#include "link/serial_driver.h"
#include "platform/loop/loop.h"
#include "shell/dde_bridge.h"
#include "shell/error_window.h"
#include "shell/log_window.h"
#include "shell/shell.h"
#include "support/pty.h"
#include "core/log_print.h"
#include "core/main_window.h"
#include "core/shared_buffers.h"

#include <algorithm>
#include <cstring>

using namespace zarn::core;
using namespace zarn::link;

using namespace platform;
using namespace zarn::shell;

namespace {

using MainWindowTest = ShellTest;

// The setting is in seconds and is held between 5 and 65: 6 gives 6000 ms, while -3 gives 5000 and
// 30000 gives 65000. The upper bound keeps the product inside 16 bits, where 66 * 1000 would wrap
// to 464.
TEST_F(MainWindowTest, DdeTimeoutFromTimeoutDde) {
    const struct {
        const char* config;
        uint16_t ms;
    } cases[] = {
        {"", 5000},                   {"TIMEOUTDDE = 0\n", 5000},   {"TIMEOUTDDE = 5\n", 5000},
        {"TIMEOUTDDE = 6\n", 6000},   {"TIMEOUTDDE = 65\n", 65000}, {"TIMEOUTDDE = -3\n", 5000},
        {"TIMEOUTDDE = 66\n", 65000}, {"TIMEOUTDDE = 30000\n", 65000},
    };
    for (const auto& c : cases) {
        Config(c.config);
        ReadDisplaySettings();
        EXPECT_EQ(DrvTimeout, c.ms) << c.config;
    }
    // PRIMOPIANO is stored as written: 2 stays 2 and is not reduced to 1.
    Config("VISIBILE = 1\nPRIMOPIANO = 2\n");
    ReadDisplaySettings();
    EXPECT_EQ(DrvVisibile, 1);
    EXPECT_EQ(DrvPrimoPiano, 2);
}

TEST_F(MainWindowTest, MainWindowTakesTheBottomRightCorner) {
    // The left edge is a quarter of the width, 640 / 4 = 160. The top is three quarters of the
    // height less one caption, 360 - 20 = 340. The larger screen below follows the same sums: 7680
    // / 4 = 1920 and 3240 - 30 = 3210.
    Rect r = MainWindowRect(640, 480, 20);
    EXPECT_EQ(r.left, 160);
    EXPECT_EQ(r.top, 340);
    EXPECT_EQ(r.right - r.left, 481);  // right - left + 1 wide
    EXPECT_EQ(r.bottom - r.top, 141);
    // A screen wider than 16-bit arithmetic allows.
    r = MainWindowRect(7680, 4320, 30);
    EXPECT_EQ(r.left, 1920);
    EXPECT_EQ(r.top, 3210);
}

// The name is the first word of the command line without directories, drive and extension, in
// lower case and cut to 8 characters: "LongDebuggerName.bin" becomes "longdebu".
TEST_F(MainWindowTest, DebuggerServiceNameIsTheLowerCaseBaseName) {
    const struct {
        const char* command_line;
        const char* name;
    } cases[] = {
        {"C:\\TOOLS\\Vud3D.EXE", "vud3d"},
        {"vud3d", "vud3d"},
        {"/opt/dbg/LongDebuggerName.bin -x file.y", "longdebu"},
        {"D:Dbg.Exe", "dbg"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // Eight characters and the terminator. The old content shows that an empty command line
        // still writes an empty name.
        char out[9] = "garbage";
        DebuggerServiceName(c.command_line, out);
        EXPECT_STREQ(out, c.name) << c.command_line;
    }
}

TEST_F(MainWindowTest, DigitKeysZeroToFiveSetTheVerbosity) {
    SendMessage(hwndMain, WM_KEYDOWN, '4', nullptr);
    EXPECT_EQ(ZarnVerbose, 4);
    // 6 is past the last level, and the numeric keypad's 2 has a key code of its own, so neither
    // changes the level nor logs a line.
    SendMessage(hwndMain, WM_KEYDOWN, '6', nullptr);
    SendMessage(hwndMain, WM_KEYDOWN, VK_NUMPAD0 + 2, nullptr);
    SendMessage(hwndMain, WM_KEYDOWN, 'A', nullptr);
    EXPECT_EQ(ZarnVerbose, 4);
    SendMessage(hwndMain, WM_KEYDOWN, '0', nullptr);
    EXPECT_EQ(ZarnVerbose, 0);
    // The change is reported even at level 0, so this line does not pass through the verbosity
    // filter.
    EXPECT_EQ(Lines(hwndMain), (std::vector<std::string>{
                                   "Cambio Verbosita' (ammessi da 0 a 5)    Attuale Livello: 4",
                                   "Cambio Verbosita' (ammessi da 0 a 5)    Attuale Livello: 0",
                               }));
}

// The tick runs only while a countdown is armed: an idle driver is never
// woken. Each countdown starts it; it stops after the last one runs out.
TEST_F(MainWindowTest, TheTickRunsOnlyWhileACountdownIsArmed) {
    constexpr int kTick = 1;
    const struct {
        const char* name;
        void (*arm)();
        int ticks;  // until the countdown runs out
    } cases[] = {
        {"a log line's icon", [] { SendCommand(CmdLogText, "riga"); }, kIconTicks},
        {"the reply watchdog", [] { RegisterDdeServer(); DrvTimeout = 5000; ArmDdeWatchdog(); NumProveAdvise = 4; },
         100},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(IsTimerSet(hwndMain, kTick)) << c.name;
        c.arm();
        EXPECT_TRUE(IsTimerSet(hwndMain, kTick)) << c.name;
        for (int i = 1; i < c.ticks; ++i) TimerTick();
        EXPECT_TRUE(IsTimerSet(hwndMain, kTick)) << c.name;
        TimerTick();
        EXPECT_FALSE(IsTimerSet(hwndMain, kTick)) << c.name << ": still running with nothing armed";
    }
}

// Headless no icon is ever seen: a log line arms no countdown, so a frame
// every few seconds does not keep the tick (20 wake-ups a second) going.
TEST_F(MainWindowTest, HeadlessALogLineStartsNoTick) {
    SetWindowSystem(ConsoleWindowSystem());
    SendCommand(CmdLogText, "riga");
    SetWindowSystem(&windows);
    EXPECT_EQ(Lines(hwndMain).back(), "riga");
    EXPECT_EQ(TimerIcona, 0);
    EXPECT_FALSE(IsTimerSet(hwndMain, 1));
}

TEST_F(MainWindowTest, ReplyWatchdogOffersFiveTimesThenWritesItsLine) {
    RegisterDdeServer();  // as command 8 leaves it: re-offers go through
    // A tick stands for 50 ms: 6000 / 50 = 120.
    DrvTimeout = 6000;    // 120 ticks a wait
    ArmDdeWatchdog();
    std::vector<int> offers_at;  // tick at which each re-offer was made
    int line_at = 0;
    // Runs ten ticks past the fifth expiry, enough to see that the watchdog has stopped and writes
    // no second line.
    for (int tick = 1; tick <= 5 * 120 + 10; ++tick) {
        uint16_t before = NumProveAdvise;
        TimerTick();
        // The counter rises with each re-offer and returns to 0 when the watchdog gives up, so
        // only a rise is taken as an offer.
        if (NumProveAdvise > before) offers_at.push_back(tick);
        // Keeps the first tick at which the line is seen. The count is tested before the text is
        // read, since an empty window would give index -1.
        if (!line_at && windows.Count(hwndStatus) > 0 &&
            windows.Text(hwndStatus, windows.Count(hwndStatus) - 1).rfind("Timeout during", 0) == 0)
            line_at = tick;
    }
    // The first four expiries offer the message again; the fifth, at 5 * 120 = 600, writes the
    // error line instead.
    EXPECT_EQ(offers_at, (std::vector<int>{120, 240, 360, 480}));
    EXPECT_EQ(line_at, 600);
    EXPECT_EQ(windows.Count(hwndStatus), 1);  // the re-offers themselves went well
    EXPECT_EQ(TimerTimeoutDDE, 0);  // stopped
    EXPECT_EQ(NumProveAdvise, 0);
    EXPECT_EQ(PreviousMessageWasError, 1);
    std::string line = windows.Text(hwndStatus, windows.Count(hwndStatus) - 1);
    EXPECT_EQ(line.substr(0, line.size() - 20), "Timeout during synchronous advise transaction!");
    EXPECT_NE(windows.Focus(), hwndStatus);  // the line does not move the focus
    // The fixture's TearDown does not withdraw the service, so a test that registers it must do so
    // itself.
    UnregisterDdeServer();
}

TEST_F(MainWindowTest, UnknownCommandsAreIgnored) {
    EXPECT_EQ(SendCommand(11, "x"), 0);
    EXPECT_EQ(SendCommand(-1, "x"), 0);
    EXPECT_EQ(SendCommand(CmdCloseErrorWindow, nullptr), 0);  // only the error window knows 0
    EXPECT_TRUE(windows.Exists(hwndStatus));
    EXPECT_EQ(windows.Count(hwndMain), 0);
}

// The driver initialised on a pseudo-terminal, as command 8 does it.
class LineTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        // The tick counts down only as the test moves time on: a loaded
        // machine cannot let it run between two lines of a test.
        platform::SetLoopClock(&clock);
        Config("COM = 1,9600,N,7,1\nCOM1 = " + pty.slave_path() + "\nDEBUGGER = no-such-debugger-program\n");
        SendCommand(CmdInit, nullptr);
        ASSERT_TRUE(windows.boxes.empty()) << windows.boxes[0].text;
    }
    void TearDown() override {
        close_ser();
        UnregisterDdeServer();
        platform::SetLoopClock(nullptr);
        ShellTest::TearDown();
    }
    // Sends a line from a terminal and waits until the driver has served it.
    void FromTerminal(const std::string& bytes) {
        uint16_t before = nummess;
        pty.Write(bytes);
        WaitUntil([&] { return nummess != before; }, 3000);
    }
    Pty pty;
    platform::ManualClock clock;
};

TEST_F(LineTest, InitialisationLogsTheBannerAndOpensTheLine) {
    std::vector<std::string> lines = Lines(hwndMain);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "DUZUDOV: Programma di comunicazione tra PC e Terminali Versione 3.05");
    EXPECT_EQ(lines[3], "Trasmette i messaggi interattivi tramite protocollo DDE.");
    EXPECT_EQ(lines.back(), "... OK: Linea di comunicazione aperta *** ATTIVARE I TERMINALI ***");
    // The configuration has no ZARNUSER, so this is the default name; the debugger's service is
    // its program name cut to 8 characters.
    EXPECT_STREQ(szServiceReceive.data(), "zarnuser");
    EXPECT_STREQ(szServiceDebugName.data(), "no-such-");
    EXPECT_EQ(nummess, 0);
}

TEST_F(LineTest, ATerminalMessageIsBuiltForThePcSideAndNumbered) {
    FromTerminal("3A\r");
    // Terminal digit, separator and the field "A", then 15 more separators: 18 bytes in all. The
    // literal is split to keep A out of the hex escape.
    std::string expected = std::string("3\x01" "A") + std::string(15, '\x01');
    EXPECT_EQ(std::string(szMessaggioFromVud.data()), expected);
    EXPECT_EQ(TimerTimeoutDDE, DrvTimeout / 50);  // watchdog armed
    std::vector<std::string> lines = Lines(hwndMain);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Rx #1  [3]: <3A>"), lines.end());

    // The terminal number is the character's distance from '0', and '<' is 12 places after it. The
    // log line shows "<<" because the first bracket belongs to the format.
    FromTerminal("<B.1\r");  // terminal 12
    lines = Lines(hwndMain);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Rx #2  [12]: <<B.1>"), lines.end());
}

TEST_F(LineTest, OnlyExactlyYDotGoesToTheDebugger) {
    const struct {
        std::string frame;
        // The field between the terminal digit and the first \x01 must be "Y." to the letter:
        // "Y.1" is longer and "y." is in lower case, so both go the usual way.
        bool debugger;
    } cases[] = {{"5Y.1\x01x\r", false}, {"5y.\x01x\r", false}, {"5Y.\x01" "ABC\r", true}};
    for (const auto& c : cases) {
        // Boxes add up in the recorder, so each case starts with none.
        windows.boxes.clear();
        FromTerminal(c.frame);
        if (c.debugger) {
            // The debugger cannot be started here: the box, and nothing to offer.
            ASSERT_EQ(windows.boxes.size(), 1u) << c.frame;
            EXPECT_EQ(windows.boxes[0].title, "zarndrv");
            EXPECT_EQ(windows.boxes[0].text,
                      "Debugging Tolvo: can' t start the debugger no-such-debugger-program. "
                      "Try manually and restart the Tolvo!");
            EXPECT_EQ(szMessaggioFromVud[0], 0);
            EXPECT_NE(TimerTimeoutDDE, 0);  // still armed
        } else {
            EXPECT_TRUE(windows.boxes.empty()) << c.frame;
            EXPECT_EQ(szMessaggioFromVud[0], '5') << c.frame;
        }
    }
}

TEST_F(LineTest, TransmitCommandsAddressTheTerminalByTheirFirstCharacter) {
    FromTerminal("3A\r");  // the line's framing follows the last message: plain
    SendCommand(CmdSendToTerminal, "3HELLO");
    EXPECT_EQ(pty.ReadUntilSuffix("\r", 2000), "3HELLO\r");
    SendCommand(CmdSendToTerminal, "/ATZ");  // '/' is terminal -1, the controller
    EXPECT_EQ(pty.ReadUntilSuffix("\r", 2000), "/ATZ\r");
    SendCommand(CmdSendCmdToTerminal, "7RUN");
    // The command text goes out behind "/CMD", with the terminal's digit left in it: the
    // controller is addressed, not terminal 7.
    EXPECT_EQ(pty.ReadUntilSuffix("\r", 2000), "/CMD7RUN\r");
    SendCommand(CmdSendToTerminal, "");  // nothing to address: nothing sent
    // Silence can only be shown by waiting: nothing may arrive for 200 ms.
    EXPECT_EQ(pty.ReadFor(200), "");
}

TEST_F(LineTest, ModemWatchdogHangsUpWhenItRunsOut) {
    // The first tick leaves 1 and does nothing; the second reaches 0, which shows the box and
    // sends the hang-up command.
    TimerTimeoutModem = 2;
    TimerTick();
    EXPECT_TRUE(windows.boxes.empty());
    TimerTick();
    ASSERT_EQ(windows.boxes.size(), 1u);
    EXPECT_EQ(windows.boxes[0].text, "Timeout modem!");
    EXPECT_EQ(pty.ReadUntilSuffix("\r", 2000), "/ATH1\r");
}


}  // namespace
