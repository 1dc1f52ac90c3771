// The DDE error window: what HandleDdeError writes and when it shows the
// window, the date and time suffix, the space recovery and the window's events.
#include "shell_fixture.h"

#include "platform/dde/dde.h"
#include "shell/dde_bridge.h"
#include "shell/error_window.h"
#include "core/main_window.h"
#include "core/string_table.h"

#include <cstring>

using namespace zarn::core;

using namespace platform;
using namespace zarn::shell;

namespace {

class ErrorWindowTest : public ShellTest {
protected:
    // Leaves DMLERR_NO_CONV_ESTABLISHED as the client instance's last error.
    void MakeConnectError() {
        HSZ service = DdeCreateStringHandle(idInstReceive, "nobody-serves-this", 0);
        HSZ topic = DdeCreateStringHandle(idInstReceive, "vud", 0);
        EXPECT_EQ(DdeConnect(idInstReceive, service, topic, nullptr), 0u);
        DdeFreeStringHandle(idInstReceive, service);
        DdeFreeStringHandle(idInstReceive, topic);
    }
    // The line without its date and time (the last 20 characters).
    static std::string Head(const std::string& line) {
        return line.size() >= 20 ? line.substr(0, line.size() - 20) : line;
    }
};

TEST_F(ErrorWindowTest, DateAndTimeSuffix) {
    std::tm t{};
    t.tm_mday = 5;
    t.tm_mon = 2;
    t.tm_year = 98;
    t.tm_hour = 9;
    t.tm_min = 7;
    t.tm_sec = 2;
    char line[101] = "x";
    AppendDateTime(line, sizeof line, t);
    EXPECT_STREQ(line, "x 05/03/1998  9:07:02");
    // Bounded: a full buffer stays terminated.
    char small[8] = "abc";
    AppendDateTime(small, sizeof small, t);
    EXPECT_STREQ(small, "abc 05/");
}

TEST_F(ErrorWindowTest, ErrorCodesChooseTheirTexts) {
    const struct {
        uint32_t code;
        const char* text;
    } cases[] = {
        {DMLERR_NO_ERROR, "Nessun errore presente"},
        {DMLERR_ADVACKTIMEOUT, "Timeout during synchronous advise transaction!"},
        {DMLERR_LOW_MEMORY, "Server too fast"},
        {DMLERR_NOTPROCESSED, "Transaction failed"},
        {DMLERR_NO_CONV_ESTABLISHED, "Conversation not established!"},
        {DMLERR_UNADVACKTIMEOUT, "Timeout during end advise transaction!"},
        {DMLERR_UNFOUND_QUEUE_ID, "Invalid transaction identifier"},
        {0x1234, "Invalid transaction identifier"},  // unknown: 17, never 18
    };
    for (const auto& c : cases) EXPECT_STREQ(Messaggio(DdeErrorString(c.code)), c.text) << std::hex << c.code;
}

TEST_F(ErrorWindowTest, AnErrorThenSuccessesWritesTwoLinesAndShowsTheWindowOnce) {
    MakeConnectError();
    HandleDdeError(idInstReceive);
    ASSERT_EQ(windows.Count(hwndStatus), 1);
    EXPECT_EQ(Head(windows.Text(hwndStatus, 0)), "Conversation not established!");
    EXPECT_TRUE(windows.IsVisible(hwndStatus));
    EXPECT_EQ(windows.Focus(), hwndStatus);
    EXPECT_EQ(windows.Selection(hwndStatus), 0);
    EXPECT_EQ(windows.LineColour(hwndStatus, 0), Rgb(255, 0, 0));

    // Back to the main window, as the operator's double-click does.
    SendMessage(hwndStatus, WM_LBUTTONDBLCLK, 0, nullptr);
    EXPECT_FALSE(windows.IsVisible(hwndStatus));
    EXPECT_EQ(windows.Focus(), hwndMain);

    HandleDdeError(idInstReceive);  // no error now: written once
    HandleDdeError(idInstReceive);  // and not again
    ASSERT_EQ(windows.Count(hwndStatus), 2);
    EXPECT_EQ(Head(windows.Text(hwndStatus, 1)), "Nessun errore presente");
    EXPECT_FALSE(windows.IsVisible(hwndStatus));  // a success does not bring it up
    EXPECT_EQ(PreviousMessageWasError, 0);
    // For a journal: the error is one, the exchange working again is not.
    std::vector<std::pair<int, std::string>> logged;
    for (const auto& t : windows.logged)
        if (t.hwnd == hwndStatus) logged.push_back({t.priority, Head(t.text)});
    EXPECT_EQ(logged, (std::vector<std::pair<int, std::string>>{{LOG_ERR, "Conversation not established!"},
                                                                {LOG_NOTICE, "Nessun errore presente"}}));
}

TEST_F(ErrorWindowTest, FirstSuccessWritesNothingWithoutAnEarlierError) {
    HandleDdeError(idInst);
    EXPECT_EQ(windows.Count(hwndStatus), 0);
    HandleDdeError(0);  // an instance that was never opened
    ASSERT_EQ(windows.Count(hwndStatus), 1);
    EXPECT_EQ(Head(windows.Text(hwndStatus, 0)), "Dde not initialised!");
}

TEST_F(ErrorWindowTest, FullListDropsItsOldestLineThenEmptiesItself) {
    // Filled to 65 502 of its 65 535 bytes: a one-letter line first, then
    // 655 lines of 99 letters.
    AppendErrorLine("a", LOG_ERR);
    const std::string line99(99, 'b');
    for (int i = 0; i < 655; ++i) AppendErrorLine(line99.c_str(), LOG_ERR);
    ASSERT_EQ(windows.Count(hwndStatus), 656);

    // 33 bytes free; dropping the one-letter line frees 2 more, still too
    // few for 41: the list is emptied.
    AppendErrorLine(std::string(40, 'c').c_str(), LOG_ERR);
    EXPECT_EQ(Lines(hwndStatus), std::vector<std::string>{std::string(40, 'c')});

    for (int i = 0; i < 655; ++i) AppendErrorLine(line99.c_str(), LOG_ERR);
    // Full again (65 541 bytes would be needed): the oldest line makes room.
    AppendErrorLine("d", LOG_ERR);
    ASSERT_EQ(windows.Count(hwndStatus), 656);
    EXPECT_EQ(windows.Text(hwndStatus, 0), line99);
    EXPECT_EQ(windows.Text(hwndStatus, 655), "d");
}

TEST_F(ErrorWindowTest, RightDoubleClickEmptiesAndFocusShowsTheLastLine) {
    AppendErrorLine("one", LOG_ERR);
    AppendErrorLine("two", LOG_ERR);
    EXPECT_FALSE(windows.IsVisible(hwndStatus));
    SendMessage(hwndMain, WM_LBUTTONDBLCLK, 0, nullptr);  // main window: go to the errors
    EXPECT_TRUE(windows.IsVisible(hwndStatus));
    EXPECT_EQ(windows.Selection(hwndStatus), 1);
    SendMessage(hwndStatus, WM_RBUTTONDBLCLK, 0, nullptr);
    EXPECT_EQ(windows.Count(hwndStatus), 0);
}

}  // namespace
