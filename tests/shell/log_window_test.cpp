// The log window: texts cut into lines, the last 100 lines kept, the icon
// and the colour of transmitted lines.
#include "shell_fixture.h"

#include "shell/log_window.h"
#include "shell/shell.h"
#include "core/main_window.h"

using namespace zarn::core;

using namespace platform;
using namespace zarn::shell;

namespace {

// Sends go through SendCommand, the entry point for the driver's commands, while results are read
// back from the recording window system, so a test sees what the window really holds.
class LogWindowTest : public ShellTest {
protected:
    // Returns every line now in the main window, not only those this text added; a caller that
    // wants one text's lines must empty the window first.
    std::vector<std::string> Log(const std::string& text) {
        SendCommand(CmdLogText, text.c_str());
        return Lines(hwndMain);
    }
};

struct CutCase {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
};

TEST_F(LogWindowTest, CutsTextsIntoLines) {
    const std::string esc16(16, '\x1b');
    std::string esc_line;
    // Each control byte is written as four characters but counted as five columns, so 16 of them
    // fill the 80 columns with only 64 characters and the Z starts a new line.
    for (int i = 0; i < 16; ++i) esc_line += "<27>";
    // LF ends a line even when it is empty, CR only when it holds something: in "X\r\nY" the CR
    // ends X and the LF then ends an empty line. A cut at a blank leaves the blank on the upper
    // line, so the start-up line splits into 77 and 4 characters. In the group case 70 + 1 + 1 + 5
    // columns leave room for "bcd"; the 'e' forces the cut, and the whole word from '<' moves
    // down. The literal after \x07 is split because 'b' would otherwise be read as another hex
    // digit.
    const CutCase cases[] = {
        {"tab is three spaces", "AB\tC", {"AB   C"}},
        {"CR then LF gives one empty line", "X\r\nY", {"X", "", "Y"}},
        {"leading LF gives an empty line first", "\nRx", {"", "Rx"}},
        {"CR on an empty line adds nothing", "\r\rA\r", {"A"}},
        {"a trailing LF ends the line, nothing more", "A\n", {"A"}},
        {"200 characters", std::string(200, 'a'),
         {std::string(80, 'a'), std::string(80, 'a'), std::string(40, 'a')}},
        {"control bytes as two digits, five columns each", esc16 + "Z", {esc_line, "Z"}},
        {"byte 7 keeps its leading zero", "a\x07" "b", {"a<07>b"}},
        {"a tab at column 78 reaches 81 before the cut", std::string(78, 'x') + "\tY",
         {std::string(78, 'x') + "   ", "Y"}},
        {"bytes above 127 are copied", "\xe8\xff", {"\xe8\xff"}},
        {"an empty text shows nothing", "", {}},
        // A line reaching 80 columns inside a word is cut at its last blank.
        {"the start-up line of 81 columns",
         "Porta seriale /dev/ttyUSB0 aperta: 9600 baud, parita' E, 7 bit di dati, 1 di stop",
         {"Porta seriale /dev/ttyUSB0 aperta: 9600 baud, parita' E, 7 bit di dati, 1 di ", "stop"}},
        {"a word that ends at column 80", std::string(75, 'a') + " bcde" + " fg",
         {std::string(75, 'a') + " bcde", " fg"}},
        {"a word after a group", std::string(70, 'a') + " <" + "\x1b" "bcdefgh",
         {std::string(70, 'a') + " ", "<<27>bcdefgh"}},
        {"a word longer than the line is cut", "a " + std::string(100, 'w'),
         {"a ", std::string(80, 'w'), std::string(20, 'w')}},
    };
    for (const CutCase& c : cases) {
        windows.Reset(hwndMain);
        // Reset empties the window behind the driver's back, so its line counter has to be cleared
        // by hand to match.
        nMessaggiVisualizzati = 0;
        EXPECT_EQ(Log(c.text), c.lines) << c.name;
    }
}

TEST_F(LogWindowTest, KeepsTheLast100LinesAndSelectsTheNewest) {
    // One text more than the window keeps: "1" is dropped, and "2" moves to position 0.
    for (int i = 1; i <= 101; ++i) SendCommand(CmdLogText, std::to_string(i).c_str());
    std::vector<std::string> lines = Lines(hwndMain);
    ASSERT_EQ(lines.size(), 100u);
    EXPECT_EQ(lines.front(), "2");
    EXPECT_EQ(lines.back(), "101");
    EXPECT_EQ(nMessaggiVisualizzati, 100);
    // Positions count from 0, so 99 is the newest of the 100 lines.
    EXPECT_EQ(windows.Selection(hwndMain), 99);
}

TEST_F(LogWindowTest, TransmittedTextIsRedUntilTheNextText) {
    SendCommand(CmdLogText, "rx");
    SendCommand(CmdTxFollows, nullptr);
    // One mark covers a whole text: both lines of this one, at positions 1 and 2, turn red, and
    // the mark is used up before "rx again" arrives.
    SendCommand(CmdLogText, "tx one\ntx two");
    SendCommand(CmdLogText, "rx again");
    const uint32_t red = Rgb(255, 0, 0), black = Rgb(0, 0, 0);
    EXPECT_EQ(windows.LineColour(hwndMain, 0), black);
    EXPECT_EQ(windows.LineColour(hwndMain, 1), red);
    EXPECT_EQ(windows.LineColour(hwndMain, 2), red);
    EXPECT_EQ(windows.LineColour(hwndMain, 3), black);
    EXPECT_EQ(IsTxMessage, 0);
}

TEST_F(LogWindowTest, ATransmissionNotLoggedMakesTheNextTextCountAsSent) {
    // Command 7 came, but the transmission itself was below the verbosity.
    SendCommand(CmdTxFollows, nullptr);
    // The mark is not tied to a particular text; it stays at 1 until some text is logged.
    EXPECT_EQ(IsTxMessage, 1);
    SendCommand(CmdLogText, "next");
    EXPECT_EQ(windows.LineColour(hwndMain, 0), Rgb(255, 0, 0));
    EXPECT_EQ(windows.Icon(hwndMain), IconTx);
}

TEST_F(LogWindowTest, IconFollowsTheLastLineAndGoesIdleAfter50Ticks) {
    EXPECT_EQ(windows.Icon(hwndMain), Icon0);
    SendCommand(CmdLogText, "rx");
    EXPECT_EQ(windows.Icon(hwndMain), IconRx);
    SendCommand(CmdTxFollows, nullptr);
    SendCommand(CmdLogText, "tx");
    EXPECT_EQ(windows.Icon(hwndMain), IconTx);
    // Ticks 1 to 49 must leave the icon alone and the 50th must change it, which pins the
    // countdown exactly.
    for (int i = 0; i < 49; ++i) TimerTick();
    EXPECT_EQ(windows.Icon(hwndMain), IconTx);
    TimerTick();
    EXPECT_EQ(windows.Icon(hwndMain), Icon0);
    EXPECT_EQ(TimerIcona, 0);
}

// A minimised window shows its new icon when PRIMOPIANO is set or part of
// it can be seen; a covered one is only touched, and only for received lines.
TEST_F(LogWindowTest, MinimisedIconRefreshFollowsPrimoPianoAndVisibility) {
    struct Case {
        const char* name;
        bool minimised;
        uint16_t primo_piano;
        bool seen;
        // The _rx counts are totals over two received texts, the _tx count covers one sent text,
        // and the idle count covers a direct call of IdleIcon.
        int refreshes_rx, touches_rx, refreshes_tx, refreshes_idle;
    };
    const Case cases[] = {
        {"shown normally: nothing to do", false, 1, true, 0, 0, 0, 0},
        {"minimised, PRIMOPIANO", true, 1, false, 1, 0, 1, 1},
        {"minimised, partly visible", true, 0, true, 1, 0, 1, 1},
        {"minimised and covered", true, 0, false, 0, 1, 0, 0},
    };
    for (const Case& c : cases) {
        windows.Show(hwndMain, c.minimised ? SW_SHOWMINIMIZED : SW_SHOWNORMAL);
        // Starting from Icon0 makes the first received text a real change of icon.
        windows.SetIcon(hwndMain, Icon0);
        DrvPrimoPiano = c.primo_piano;
        // WindowFromPoint gives this answer for every coordinate, so it alone decides whether the
        // icon counts as seen.
        windows.at_point = c.seen ? hwndMain : 0;
        windows.refreshes = windows.touches = 0;

        SendCommand(CmdLogText, "rx");
        // The icon is already IconRx, so this text must add neither a refresh nor a touch; the
        // expected totals stay at 1 at most.
        SendCommand(CmdLogText, "rx, icon already shown");
        EXPECT_EQ(windows.refreshes, c.refreshes_rx) << c.name;
        EXPECT_EQ(windows.touches, c.touches_rx) << c.name;

        windows.refreshes = windows.touches = 0;
        SendCommand(CmdTxFollows, nullptr);
        SendCommand(CmdLogText, "tx");
        EXPECT_EQ(windows.refreshes, c.refreshes_tx) << c.name;
        EXPECT_EQ(windows.touches, 0) << c.name;

        windows.refreshes = 0;
        // Called directly, so the case need not run through the 50 ticks.
        IdleIcon();
        EXPECT_EQ(windows.refreshes, c.refreshes_idle) << c.name;
    }
}

TEST_F(LogWindowTest, MainWindowStartsMinimisedUnlessVisibile) {
    // The fixture's window was made with VISIBILE 1.
    EXPECT_FALSE(windows.IsMinimized(hwndMain));
    EXPECT_TRUE(windows.IsVisible(hwndMain));
    EXPECT_FALSE(windows.IsVisible(hwndStatus));
    // CreateMainWindow puts the new pair in hwndMain and hwndStatus, so the first handles are kept
    // here or they could not be destroyed.
    Hwnd shown = hwndMain, status = hwndStatus;
    DrvVisibile = 0;
    ASSERT_TRUE(CreateMainWindow());
    EXPECT_TRUE(windows.IsMinimized(hwndMain));
    EXPECT_EQ(windows.Icon(hwndMain), Icon0);
    // The fixture ends these; the first pair goes here.
    DestroyWindowProc(status);
    DestroyWindowProc(shown);
    windows.Destroy(status);
    windows.Destroy(shown);
}

}  // namespace
