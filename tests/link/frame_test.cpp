// The bytes on the wire, both ways, over a real pseudo-terminal.
#include "link_harness.h"

#include "link/link_frame.h"
#include "link/serial_driver.h"
#include "platform/loop/loop.h"

#include <string>

using namespace zarn::link;

TEST_F(LinkTest, PutsSerPlainAndFramedBytes) {
    Open(0);
    struct Case {
        const char* text;
        int framed;
        std::string wire;
    } cases[] = {
        {"5AB", 0, Bytes({0x35, 0x41, 0x42, 0x0D})},
        {"5AB", 1, Bytes({0x1E, 0x35, 0x41, 0x42, 0x0D, 0x36, 0x1F})},
        {"1/", 1, Bytes({0x1E, 0x31, 0x2F, 0x0D, 0x1D, 0x3E, 0x1F})},  // check 0x1E escaped
        {"AA", 1, Bytes({0x1E, 0x41, 0x41, 0x0D, 0x1D, 0x20, 0x1F})},  // check 0x00
        {"1 ", 1, Bytes({0x1E, 0x31, 0x20, 0x0D, 0x1D, 0x31, 0x1F})},  // check 0x11
        {"1\"", 1, Bytes({0x1E, 0x31, 0x22, 0x0D, 0x1D, 0x33, 0x1F})}, // check 0x13
        {"1,", 1, Bytes({0x1E, 0x31, 0x2C, 0x0D, 0x1D, 0x3D, 0x1F})},  // check 0x1D
        {"1.", 1, Bytes({0x1E, 0x31, 0x2E, 0x0D, 0x1D, 0x3F, 0x1F})},  // check 0x1F
        {"\x15", 1, Bytes({0x1E, 0x15, 0x0D, 0x15, 0x1F})},            // a NAK check is not escaped
        {"", 1, Bytes({0x1E, 0x0D, 0x1D, 0x20, 0x1F})},
        {"", 0, Bytes({0x0D})},
    };
    for (const Case& c : cases) {
        StxRec.STX_Active = int8_t(c.framed);
        puts_ser(c.text);
        EXPECT_EQ(LineOutputUntil(c.wire), c.wire) << "text [" << c.text << "] framed " << c.framed;
        EXPECT_STREQ(StxRec.UltimoTxMsg.data(), c.text);
    }
}

// Every check value the sender can produce comes back through the receiver
// as the text it framed.
TEST_F(LinkTest, EveryCheckValueRoundTrips) {
    Open(1);
    for (int check = 0; check < 256; ++check) {
        std::string text = "5";
        unsigned char second = (unsigned char)(check ^ '5');
        if (second == 0 || second == 0x0D || second == 0x1E || second == 0x15) {
            text += "a";
            second = (unsigned char)(check ^ '5' ^ 'a');
        }
        text.push_back(char(second));
        StxRec.STX_Active = 1;
        puts_ser(text.c_str());
        std::string wire = LineOutputUntil("\x1f");
        size_t before = link_window.fetched.size();
        Feed(wire, [&] { return link_window.fetched.size() > before; });
        ASSERT_EQ(link_window.fetched.size(), before + 1) << "check " << check;
        EXPECT_EQ(link_window.fetched.back(), text) << "check " << check;
    }
    EXPECT_EQ(link_window.refused, 0);
}

TEST_F(LinkTest, FrameDeliveredAndBadCheckAnsweredWithNak) {
    Open(1);
    Feed(Bytes({0x1E, 0x35, 0x41, 0x42, 0x0D, 0x36, 0x1F}), [] { return link_window.commands2.size() == 1; });
    ASSERT_EQ(link_window.fetched, std::vector<std::string>{"5AB"});
    EXPECT_EQ(StxRec.STX_Active, 1);
    EXPECT_EQ(TimerTimeoutCharOn, 0);  // the batch ended with a complete frame

    Feed(Bytes({0x1E, 0x35, 0x41, 0x42, 0x0D, 0x37, 0x1F}));
    EXPECT_EQ(link_window.commands2.size(), 1u);
    EXPECT_EQ(flag_error, 1);

    // The next complete message is answered with the NAK frame, not delivered.
    Feed(LineFrame("5CD"), [] { return link_window.commands2.size() == 2; });
    EXPECT_EQ(link_window.refused, 1);
    EXPECT_EQ(link_window.fetched.size(), 1u);
    EXPECT_EQ(LineOutputUntil("\x1f"), Bytes({0x1E, 0x15, 0x0D, 0x15, 0x1F}));
    EXPECT_EQ(flag_error, 0);
    EXPECT_STREQ(StxRec.UltimoTxMsg.data(), "\x15");

    // And the repeat is served.
    Feed(LineFrame("5CD"), [] { return link_window.commands2.size() == 3; });
    EXPECT_EQ(link_window.fetched.back(), "5CD");
}

TEST_F(LinkTest, NakIsPlainAfterPlainMessage) {
    Open(0);
    Feed(Bytes({0x1E, 0x35, 0x41, 0x42, 0x0D, 0x37, 0x1F}));
    EXPECT_EQ(flag_error, 1);
    Feed("5AB\r", [] { return link_window.commands2.size() == 1; });
    EXPECT_EQ(link_window.refused, 1);
    EXPECT_EQ(LineOutputUntil("\r"), Bytes({0x15, 0x0D}));
}

TEST_F(LinkTest, PlainMessagesOnlyInPlainMode) {
    Open(1);
    Feed(Bytes({0x35, 0x41, 0x42, 0x0D}));
    EXPECT_TRUE(link_window.commands2.empty());
    EXPECT_EQ(StxRec.STX_Active, 0);
    EXPECT_EQ(TimerTimeoutCharOn, 16);  // stray bytes start the time-out too
    close_ser();

    Open(0);
    Feed(Bytes({0x35, 0x41, 0x42, 0x0D, 0x0A}), [] { return link_window.commands2.size() == 1; });
    EXPECT_EQ(link_window.fetched, std::vector<std::string>{"5AB"});
    EXPECT_EQ(StxRec.STX_Active, 0);
    Feed("5C\r", [] { return link_window.commands2.size() == 2; });
    EXPECT_EQ(link_window.fetched.back(), "\n5C");  // the LF began the next message
    // Frames are accepted in plain mode as well.
    Feed(LineFrame("5D"), [] { return link_window.commands2.size() == 3; });
    EXPECT_EQ(link_window.fetched.back(), "5D");
    EXPECT_EQ(StxRec.STX_Active, 1);
}

TEST_F(LinkTest, TwoFramesInOneBatchAnsweredInOrder) {
    Open(1);
    link_window.replies = {"5R1", "5R2"};
    Feed(LineFrame("5A") + LineFrame("5B"), [] { return link_window.commands2.size() == 2; });
    ASSERT_EQ(link_window.fetched, (std::vector<std::string>{"5A", "5B"}));
    // The first reply was on the line before the second frame was handled.
    ASSERT_EQ(link_window.line_at_delivery.size(), 2u);
    EXPECT_EQ(link_window.line_at_delivery[0], "");
    EXPECT_EQ(link_window.line_at_delivery[1], LineFrame("5R1"));
    EXPECT_EQ(LineOutputUntil("\x1f"), LineFrame("5R2"));
}

TEST_F(LinkTest, FrameSplitOverTwoBatches) {
    Open(1);
    Feed("\x1e" "5A", [] { return TimerTimeoutCharOn == 16; });
    Ticks(2);  // 100 ms
    Feed("B\r6\x1f", [] { return link_window.commands2.size() == 1; });
    EXPECT_EQ(link_window.fetched, std::vector<std::string>{"5AB"});
    EXPECT_TRUE(LogsContaining("Timeout").empty());
}

TEST_F(LinkTest, TimeOutAfterHalfFrame) {
    Open(1);
    Feed("\x1e" "5A", [] { return TimerTimeoutCharOn == 16; });
    Ticks(15);
    EXPECT_TRUE(link_window.logs.empty());
    Ticks(1);
    EXPECT_EQ(link_window.logs,
              std::vector<std::string>{"Timeout in ricezione seriale: coda caratteri reinizializzata"});
    EXPECT_EQ(flag_error, 1);
    EXPECT_EQ(local_buffer_rx[0], 0);
    EXPECT_EQ(StatoRx, StatoDopoStx);  // the state survives the time-out
    Ticks(20);
    EXPECT_EQ(link_window.logs.size(), 1u);  // it fires once

    // The rest of the frame arrives: answered with a NAK, not delivered.
    Feed("B\r6\x1f", [] { return link_window.commands2.size() == 1; });
    EXPECT_EQ(link_window.refused, 1);
    EXPECT_EQ(LineOutputUntil("\x1f"), Bytes({0x1E, 0x15, 0x0D, 0x15, 0x1F}));
}

TEST_F(LinkTest, TimeOutStartsOnlyWhenBatchEndsInsideAMessage) {
    Open(1);
    Feed(LineFrame("5A"), [] { return link_window.commands2.size() == 1; });
    EXPECT_EQ(TimerTimeoutCharOn, 0);
    Feed(LineFrame("5B") + "x", [] { return link_window.commands2.size() == 2; });
    EXPECT_EQ(TimerTimeoutCharOn, 16);
    Feed(LineFrame("5C"), [] { return link_window.commands2.size() == 3; });
    EXPECT_EQ(TimerTimeoutCharOn, 0);  // a complete message stops it again
}

TEST_F(LinkTest, NakInsideBatch) {
    Open(0);
    testing::internal::CaptureStderr();
    StxRec.STX_Active = 1;
    puts_ser("5OUT");
    LineOutputUntil("\x1f");
    Feed(Bytes({0x35, 0x15, 0x36}));
    EXPECT_EQ(flag_NACK, 1);
    EXPECT_EQ(StatoRx, StatoNormale);
    EXPECT_EQ(TimerTimeoutCharOn, 16);  // the batch ended inside a message
    // The 36 was dropped and the NAK is no part of the text: the message
    // still waiting in the buffer is what came before it.
    Feed("7\r", [] { return link_window.commands2.size() == 1; });
    EXPECT_EQ(link_window.fetched, std::vector<std::string>{"57"});
    EXPECT_EQ(flag_NACK, 0);
    EXPECT_EQ(StxRec.STX_Active, 0);  // back to the configured framing
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("\n\n\t...Ricevuto NACK da NEB:[5OUT]\t...\tMessaggio ripetuto..\n\n"), std::string::npos);
}

TEST_F(LinkTest, NakSwitchesFramingAndStillDelivers) {
    Open(0);
    link_window.replies = {"5R1", "5R2"};
    Feed(LineFrame("5A"), [] { return link_window.commands2.size() == 1; });
    EXPECT_EQ(LineOutputUntil("\x1f"), LineFrame("5R1"));  // framed, as the message was
    Feed("\x15");
    EXPECT_EQ(flag_NACK, 1);
    Feed(LineFrame("5B"), [] { return link_window.commands2.size() == 2; });
    EXPECT_EQ(link_window.fetched.back(), "5B");
    EXPECT_EQ(LineOutputUntil("\r"), "5R2\r");  // STX_Active went back to STX_Mode 0
}

TEST_F(LinkTest, LoneNakThenSilenceMeansNakForNextMessage) {
    Open(1);
    Feed("\x15", [] { return TimerTimeoutCharOn == 16; });
    Ticks(16);
    EXPECT_EQ(LogsContaining("Timeout in ricezione seriale").size(), 1u);
    Feed(LineFrame("5A"), [] { return link_window.commands2.size() == 1; });
    EXPECT_EQ(link_window.refused, 1);
}

// Right after a frame's CR, 0x15 is the frame's check byte; everywhere else
// it is a NAK.
TEST_F(LinkTest, CheckByteEqualToNakIsTheCheck) {
    Open(1);
    link_window.replies = {"5R1"};
    Feed(Bytes({0x1E, 0x35, 0x20, 0x0D, 0x15, 0x1F}), [] { return link_window.commands2.size() == 1; });
    EXPECT_EQ(link_window.fetched, std::vector<std::string>{"5 "});  // "5 " has the check 0x15
    EXPECT_EQ(flag_NACK, 0);
    EXPECT_EQ(LineOutputUntil("\x1f"), LineFrame("5R1"));

    // A check of 0x15 that does not match is a bad check, not a NAK.
    Feed(Bytes({0x1E, 0x35, 0x21, 0x0D, 0x15, 0x1F}));
    EXPECT_EQ(link_window.commands2.size(), 1u);
    EXPECT_EQ(flag_NACK, 0);
    EXPECT_EQ(flag_error, 1);
    Feed(LineFrame("5A"), [] { return link_window.commands2.size() == 2; });
    EXPECT_EQ(link_window.refused, 1);

    // A NAK inside a frame's text, or right after a whole frame in the same
    // batch, is still a NAK that drops the rest of the batch.
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> delivered;
    } cases[] = {
        {"inside the text", std::string("\x1e" "5B\x15") + LineFrame("5C"), {}},
        {"after a frame", LineFrame("5D") + "\x15" + LineFrame("5E"), {"5D"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        link_window.fetched.clear();
        Feed(c.bytes);
        EXPECT_EQ(flag_NACK, 1);
        EXPECT_EQ(link_window.fetched, c.delivered);
        size_t before = link_window.commands2.size();
        Feed(LineFrame("5F"), [&] { return link_window.commands2.size() > before; });  // a new start recovers
        EXPECT_EQ(link_window.fetched.back(), "5F");
        EXPECT_EQ(flag_NACK, 0);
    }
}

TEST_F(LinkTest, EmptyTextCompletesButDeliversNothing) {
    Open(0);
    Feed("\r");
    Feed(Bytes({0x1E, 0x0D, 0x1D, 0x20, 0x1F}));
    EXPECT_TRUE(link_window.commands2.empty());
    EXPECT_EQ(StatoRx, StatoNormale);
    EXPECT_EQ(StxRec.STX_Active, 1);
    EXPECT_EQ(TimerTimeoutCharOn, 0);
}

TEST_F(LinkTest, FrameStateTableDetours) {
    Open(1);
    // A start byte inside a frame drops the frame so far.
    Feed("\x1e" "5XY" + LineFrame("5A"), [] { return link_window.commands2.size() == 1; });
    EXPECT_EQ(link_window.fetched.back(), "5A");
    // A byte other than the end byte after a good check: dropped, no report.
    Feed(std::string("\x1e" "5B\r") + char('5' ^ 'B') + "x");
    EXPECT_EQ(link_window.commands2.size(), 1u);
    EXPECT_EQ(flag_error, 0);
    // A start byte right after a bad check byte is swallowed with it.
    Feed(std::string("\x1e" "5C\r") + "?" + LineFrame("5D"));
    EXPECT_EQ(link_window.commands2.size(), 1u);
    EXPECT_EQ(flag_error, 1);
    // A bad escaped check.
    Feed(LineFrame("5E"), [] { return link_window.commands2.size() == 2; });  // NAK for the bad check
    Feed(Bytes({0x1E, 0x31, 0x2F, 0x0D, 0x1D, 0x3F, 0x1F}));
    EXPECT_EQ(flag_error, 1);
}
