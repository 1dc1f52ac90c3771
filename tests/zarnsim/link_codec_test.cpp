// The controller's side of the line: frames it writes and what it makes of
// the bytes the driver sends.
#include "../../tools/zarnsim/faults.h"
#include "../../tools/zarnsim/link_codec.h"

#include <gtest/gtest.h>

using namespace sim;

namespace {

// Checks frame encoding and the receiving parser against bytes written out by hand, then against
// randomly damaged frames. The hand-written cases fix the layout: 0x1E, text, 0x0D, check byte,
// 0x1F. Parser cases take most of their input from EncodeFrame, so they rely on the encoding test
// holding first. Events collect in a vector that Feed appends to, and each case starts with a new
// parser so no state carries over.
std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += char(c);
    return s;
}

TEST(SimLinkCodec, FramesCarryTheCheckByteEscapedWhenNeeded) {
    // The check is the XOR of the text bytes without the 0x0D: 0x35 ^ 0x41 ^ 0x42 = 0x36.
    EXPECT_EQ(EncodeFrame("5AB"), Bytes({0x1E, '5', 'A', 'B', 0x0D, 0x36, 0x1F}));
    // Here 0x31 ^ 0x2F gives 0x1E, the start byte itself, so it goes out as 0x1D followed by 0x1E
    // + 0x20 = 0x3E.
    EXPECT_EQ(EncodeFrame("1/"), Bytes({0x1E, '1', '/', 0x0D, 0x1D, 0x3E, 0x1F}));
    EXPECT_EQ(EncodeFrame(""), Bytes({0x1E, 0x0D, 0x1D, 0x20, 0x1F}));
    // A check of 0x15 is sent bare, so the receiver has to tell it from a NAK by its place after
    // the 0x0D.
    EXPECT_EQ(EncodeFrame(std::string(1, char(0x15))), Bytes({0x1E, 0x15, 0x0D, 0x15, 0x1F}));
    EXPECT_EQ(EncodePlain("5AB"), Bytes({'5', 'A', 'B', 0x0D}));
}

struct ParseCase {
    const char* what;
    bool framed_mode;
    std::string bytes;
    std::vector<std::pair<RxEvent::Kind, std::string>> events;
};

TEST(SimLinkCodec, ReceiverTurnsBytesIntoEvents) {
    using K = RxEvent::Kind;
    const ParseCase cases[] = {
        {"good frame", true, EncodeFrame("5AB"), {{K::Message, "5AB"}}},
        {"escaped check", true, EncodeFrame("1/"), {{K::Message, "1/"}}},
        {"two frames in one read", true, EncodeFrame("1A") + EncodeFrame("2B"), {{K::Message, "1A"}, {K::Message, "2B"}}},
        {"NAK frame", true, EncodeFrame("\x15"), {{K::Nak, "\x15"}}},
        {"plain NAK in framed mode", true, Bytes({0x15, 0x0D}), {{K::Nak, "\x15"}}},
        {"check byte 0x15 is a check, not a NAK", true, EncodeFrame("1$"), {{K::Message, "1$"}}},
        {"wrong check, then the next frame", true, Bytes({0x1E, '5', 'A', 'B', 0x0D, 0x37, 0x1F}) + EncodeFrame("6"),
         {{K::Damaged, "5AB"}, {K::Message, "6"}}},
        {"check in the escape set sent bare", true, Bytes({0x1E, '1', '/', 0x0D, 0x1E, 0x1F}),
         {{K::Damaged, "1/"}}},
        {"no end byte after a good check", true, Bytes({0x1E, '5', 'A', 'B', 0x0D, 0x36, 0x20}), {{K::Damaged, "5AB"}}},
        {"plain line in framed mode", true, EncodePlain("5AB"), {{K::Damaged, "5AB"}}},
        {"plain line in plain mode", false, EncodePlain("5AB"), {{K::Message, "5AB"}}},
        {"frame in plain mode", false, EncodeFrame("5AB"), {{K::Message, "5AB"}}},
        {"noise before a frame is dropped", true, "xyz" + EncodeFrame("5AB"), {{K::Message, "5AB"}}},
    };
    for (const ParseCase& c : cases) {
        RxParser p;
        p.framed_mode = c.framed_mode;
        std::vector<RxEvent> ev;
        // Byte by byte: a frame split over reads is the same frame.
        for (char b : c.bytes) p.Feed(std::string(1, b), ev);
        ASSERT_EQ(ev.size(), c.events.size()) << c.what;
        // Safe to index both lists because the ASSERT on the sizes has already ended the test on a
        // mismatch.
        for (size_t i = 0; i < ev.size(); ++i) {
            EXPECT_EQ(ev[i].kind, c.events[i].first) << c.what;
            EXPECT_EQ(ev[i].text, c.events[i].second) << c.what;
        }
    }
}

// The controller relies on this: with one fault in a frame, the receiver
// never delivers a text other than the one sent, and reports at most one
// whole damaged transmission (so a damaged reply ends exactly one message).
TEST(SimLinkCodec, OneFaultPerFrameNeverPassesAsAnotherMessage) {
    // Texts and faults draw from separate generators with fixed seeds, so a failing round comes
    // back on the next run.
    Rng texts(7);
    FaultConfig cfg;
    cfg.rate = 0.05;
    cfg.max_per_unit = 1;
    FaultLine faults(cfg, true, 1);
    long damaged = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text(1, char('0' + texts.Below(80)));
        size_t len = texts.Below(60);
        for (size_t k = 0; k < len; ++k) text += char(0x20 + texts.Below(0x60));
        std::string sent = EncodeFrame(text);
        std::string got = faults.Apply(sent, -1);
        RxParser p;
        std::vector<RxEvent> ev;
        // The untouched second frame shows whether the parser finds its way back after the fault,
        // for instance when the end byte of the first was lost.
        p.Feed(got + EncodeFrame("END"), ev);
        int whole = 0;
        for (const RxEvent& e : ev) {
            if (e.kind == RxEvent::Message && e.text != "END") {
                ASSERT_EQ(e.text, text) << Visible(got);
            }
            if (e.kind == RxEvent::Damaged && e.whole) ++whole;
        }
        ASSERT_LE(whole, 1) << Visible(got);
        ASSERT_EQ(ev.back().text, "END") << "a fault must not swallow the next frame: " << Visible(got);
        damaged += whole;
    }
    // Guards against an empty pass: without enough faults that really damage a frame, the checks
    // in the loop would prove nothing.
    EXPECT_GT(damaged, 1000);
}

}  // namespace
