// Line faults, which a pseudo-terminal cannot make, through the fake line;
// and bad input over a real pseudo-terminal.
#include "link_harness.h"

#include "link/link_frame.h"
#include "core/log_repeat.h"
#include "link/serial_driver.h"

#include <random>
#include <string>

using namespace zarn::link;

TEST_F(LinkTest, LineFaultPicksItsText) {
    struct Case {
        unsigned word;
        const char* detail;  // nullptr: nothing is logged
    } cases[] = {
        {0x0001, "coda di ricezione piena"},
        {0x0002, "il pc ha perso un carattere"},
        {0x0004, " errore di parita'"},
        {0x0008, "Errore di frame"},
        {0x0010, "Break dalla linea seriale"},
        {0x0020, "Timeout CTS"},
        {0x0040, "Timeout DSR"},
        {0x0080, "errore sconosciuto"},
        {0x0006, "il pc ha perso un carattere"},  // the first bit set wins
        {0x0018, "Errore di frame"},
        {0x0180, "coda di trasmissione piena"},   // 0x0100 only counts beside a low bit
        {0x0100, nullptr},
    };
    Open(1, true);
    for (const Case& c : cases) {
        link_window.logs.clear();
        zarn::core::TheLogRepeats().Forget();  // each case's text is news to the log
        flag_error = 0;
        int flushes = line->flushes;
        line->Fault(c.word);
        Feed("", nullptr, 60);
        if (!c.detail) {
            EXPECT_TRUE(link_window.logs.empty()) << c.word;
            EXPECT_EQ(flag_error, 0) << c.word;
            continue;
        }
        EXPECT_EQ(link_window.logs, std::vector<std::string>{std::string("Problemi nella ricezione seriale: ") + c.detail})
            << c.word;
        EXPECT_EQ(flag_error, 1) << c.word;
        EXPECT_EQ(line->flushes, flushes + 1) << c.word;
    }
}

TEST_F(LinkTest, LineFaultDropsTheMessageBeingReceived) {
    Open(1, true);
    Feed("\x1e" "5A", [] { return TimerTimeoutCharOn == 16; });
    // Bytes that arrive with an error are not used.
    line->Fault(0x0004);
    Feed("B\r6\x1f", nullptr, 60);
    EXPECT_EQ(link_window.logs, std::vector<std::string>{"Problemi nella ricezione seriale:  errore di parita'"});
    EXPECT_TRUE(link_window.commands2.empty());
    EXPECT_EQ(local_buffer_rx[0], 0);
    EXPECT_EQ(StatoRx, StatoDopoStx);
    // The next message gets the NAK; the one after it is served.
    Feed(LineFrame("5A"), [] { return link_window.commands2.size() == 1; });
    EXPECT_EQ(link_window.refused, 1);
    EXPECT_EQ(LineOutput(), Bytes({0x1E, 0x15, 0x0D, 0x15, 0x1F}));
    Feed(LineFrame("5A"), [] { return link_window.commands2.size() == 2; });
    EXPECT_EQ(link_window.fetched, std::vector<std::string>{"5A"});
}

TEST_F(LinkTest, ReplyCompletesOverShortWrites) {
    Open(1, true);
    line->SetWriteChunk(2);
    std::string text(300, 'r');
    text[0] = '5';
    link_window.replies = {text};
    Feed(LineFrame("5A"), [] { return link_window.fetched.size() == 1; });
    EXPECT_EQ(LineOutput(), LineFrame(text));
}

// Serves frames until one is delivered; returns how many were sent.
static int FramesUntilServed(LinkTest* t, const std::function<void(const std::string&)>& feed) {
    (void)t;
    for (int sent = 1; sent <= 3; ++sent) {
        size_t before = link_window.fetched.size();
        feed(LineFrame("5OK"));
        if (link_window.fetched.size() > before) {
            EXPECT_EQ(link_window.fetched.back(), "5OK");
            return sent;
        }
    }
    return 99;
}

TEST_F(LinkTest, LongLineWithoutCrIsDroppedAndLinkRecovers) {
    Open(0);
    Feed(std::string(10000, 'x'), nullptr, 300);
    EXPECT_LE(local_pointer_rx, 355u);
    EXPECT_EQ(LogsContaining("troppo lungo").size(), 1u);
    Feed("\r");
    EXPECT_TRUE(link_window.commands2.empty());
    EXPECT_EQ(flag_error, 1);
    // The NAK goes to the next message; its repeat is served.
    int sent = FramesUntilServed(this, [&](const std::string& f) {
        size_t before = link_window.commands2.size();
        Feed(f, [&] { return link_window.commands2.size() > before; });
    });
    EXPECT_EQ(sent, 2);
}

TEST_F(LinkTest, LongestMessagesThatFit) {
    Open(0);
    // Plain: 354 text bytes and the CR fill the 355 places.
    std::string plain = "5" + std::string(353, 'p');
    Feed(plain + "\r", [] { return link_window.commands2.size() == 1; });
    EXPECT_EQ(link_window.fetched.back(), plain);
    // One more and it is dropped.
    Feed("5" + std::string(354, 'p') + "\r");
    EXPECT_EQ(link_window.commands2.size(), 1u);
    EXPECT_EQ(flag_error, 1);
    flag_error = 0;
    // Framed: text, CR, check and end byte must fit.
    std::string framed = "5" + std::string(351, 'q');
    ASSERT_EQ(LineFrame(framed).size() - 1, 355u);
    Feed(LineFrame(framed), [] { return link_window.commands2.size() == 2; });
    EXPECT_EQ(link_window.fetched.back(), framed);
}

TEST_F(LinkTest, ThousandByteFrameIsDropped) {
    Open(1);
    Feed(LineFrame("5" + std::string(999, 'A')), nullptr, 300);
    EXPECT_TRUE(link_window.commands2.empty());
    EXPECT_EQ(LogsContaining("troppo lungo").size(), 1u);
    EXPECT_EQ(StatoRx, StatoNormale);  // the trailer was swallowed as a bad check
    int sent = FramesUntilServed(this, [&](const std::string& f) {
        size_t before = link_window.commands2.size();
        Feed(f, [&] { return link_window.commands2.size() > before; });
    });
    EXPECT_EQ(sent, 2);
}

TEST_F(LinkTest, NulByteInsideFrameIsRefused) {
    Open(1);
    Feed(LineFrame(std::string("5A\0B", 4)), nullptr, 150);
    EXPECT_TRUE(link_window.fetched.empty());
    EXPECT_EQ(flag_error, 1);
    EXPECT_EQ(LogsContaining("byte nullo").size(), 1u);
    int sent = FramesUntilServed(this, [&](const std::string& f) {
        size_t before = link_window.commands2.size();
        Feed(f, [&] { return link_window.commands2.size() > before; });
    });
    EXPECT_EQ(sent, 2);
}

TEST_F(LinkTest, RandomBytesThenLinkRecovers) {
    for (int mode = 0; mode <= 1; ++mode) {
        Open(mode);
        std::mt19937 rng(1234 + mode);
        std::string junk;
        for (int i = 0; i < 20000; ++i) junk.push_back(char(rng() & 0xFF));
        Feed(junk, nullptr, 400);
        EXPECT_LE(local_pointer_rx, 355u);
        for (const std::string& t : link_window.commands2) EXPECT_LT(t.size(), 356u);
        // Whatever the junk left behind, the time-out clears it.
        Ticks(16);
        link_window.fetched.clear();
        int sent = FramesUntilServed(this, [&](const std::string& f) {
            size_t before = link_window.commands2.size();
            Feed(f, [&] { return link_window.commands2.size() > before; });
        });
        EXPECT_LE(sent, 2) << "mode " << mode;
        close_ser();
    }
}

TEST_F(LinkTest, FrameTailAfterTheTimeOutDeliversNothingOfEarlierMessages) {
    Open(1, true);
    Feed(LineFrame("5SECRET-OF-TERMINAL-5"), [] { return link_window.commands2.size() == 1; });
    // A frame's start and CR, a pause past the time-out, then its check and end.
    Feed(Bytes({0x1E, 0x0D}), [] { return TimerTimeoutCharOn == 16; });
    Ticks(16);
    ASSERT_EQ(LogsContaining("Timeout in ricezione seriale").size(), 1u);
    Feed(Bytes({0x1D, 0x20, 0x1F}), nullptr, 60);
    EXPECT_EQ(link_window.commands2, std::vector<std::string>{"5SECRET-OF-TERMINAL-5"});
    for (const std::string& l : link_window.logs) EXPECT_EQ(l.find("CRET"), std::string::npos) << l;
    // The time-out's NAK goes to the next message; the one after it is served.
    Feed(LineFrame("6B"), [] { return link_window.commands2.size() == 2; });
    Feed(LineFrame("6B"), [] { return link_window.commands2.size() == 3; });
    EXPECT_EQ(link_window.fetched, (std::vector<std::string>{"5SECRET-OF-TERMINAL-5", "6B"}));
}
