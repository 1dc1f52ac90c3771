// Which request a reply answers, and when a terminal repeats: the queue of
// messages sent, driven with hand-made events on a real pseudo-terminal.
#include "../../tools/zarnsim/controller.cpp"

#include <gtest/gtest.h>

using namespace sim;

namespace {

struct Rig {
    Scenario sc;
    Fixture fx;
    Line line;
    Options opt;
    Report report;
    Stats stats;
    Step step;
    std::unique_ptr<Ctl> ctl;
    int64_t now = NowMs();  // the controller's time, moved on by the tests

    explicit Rig(int timeout_ms = 3000) {
        sc.first0 = 1;
        sc.last0 = 3;
        sc.timeout_ms = timeout_ms;
        fx = StandardFixture(1, 1, 3, 0, -1);
        std::string err;
        EXPECT_EQ(OpenPtyLine(line, &err), 0) << err;
        opt.dir = "/nonexistent";
        step.action = Action::Ob3;
        step.line = 1;
        ctl = std::make_unique<Ctl>(sc, fx, line, opt, report, stats);
        for (int t : {1, 2, 3}) ctl->tracks[t].steps.push_back(&step);
        ctl->Advance(now);
        ctl->Drive(now);  // every terminal sends "Z.1"
    }
    ~Rig() { CloseLine(line); }

    void Reply(int term, const std::string& body) {
        RxEvent e;
        e.kind = RxEvent::Message;
        e.text = std::string(1, TermDigit(term)) + body;
        ctl->OnEvent(e, now);
    }
    void Nak() {
        RxEvent e;
        e.kind = RxEvent::Nak;
        e.text = "\x15";
        ctl->OnEvent(e, now);
    }
    std::vector<int> Queue() {
        std::vector<int> q;
        for (const Sent& s : ctl->queue) q.push_back(s.term);
        return q;
    }
    Flight& F(int term) { return ctl->flights[term]; }
};

// The first chunk of a preload file that holds "abc".
std::string FirstChunk() {
    int taken = 0;
    return PackForLink("\x03" "abc", 255, 0, &taken);
}

TEST(SimController, AReplyEndsEveryEarlierMessage) {
    Rig r;
    ASSERT_EQ(r.Queue(), (std::vector<int>{1, 2, 3}));
    r.Reply(2, FirstChunk());
    // Terminal 1's request came before the one answered: it is lost.
    EXPECT_EQ(r.Queue(), (std::vector<int>{3}));
    EXPECT_TRUE(r.F(2).answered);
    EXPECT_FALSE(r.F(1).answered);
    EXPECT_NE(r.F(1).resend_at, 0);
    EXPECT_EQ(r.F(3).resend_at, 0);
    EXPECT_EQ(r.ctl->terms[2].ob3, "abc");
}

TEST(SimController, ANakEndsOnlyTheOldestMessage) {
    Rig r;
    r.Nak();
    EXPECT_EQ(r.Queue(), (std::vector<int>{2, 3}));
    EXPECT_NE(r.F(1).resend_at, 0);
    EXPECT_EQ(r.F(2).resend_at, 0);
    EXPECT_EQ(r.stats.naks_received, 1);
}

TEST(SimController, ATerminalWaitsForEveryCopyOfItsRequest) {
    Rig r;
    r.ctl->strict = false;  // NAKs are expected here
    r.Nak();  // terminal 1's copy is lost
    r.now += 9;
    r.ctl->Drive(r.now);  // not yet...
    EXPECT_EQ(r.stats.repeats, 0);
    r.now += 1;
    r.ctl->Drive(r.now);  // ...and it repeats
    EXPECT_EQ(r.Queue(), (std::vector<int>{2, 3, 1}));
    EXPECT_EQ(r.stats.repeats, 1);
    // Suppose the NAK was for another message: terminal 1 now has a second
    // copy on the line, and the first copy's reply arrives.
    r.ctl->queue.push_front({1, true, r.now});
    ++r.F(1).copies;
    r.Reply(1, FirstChunk());
    EXPECT_TRUE(r.F(1).answered);
    EXPECT_TRUE(r.F(1).open) << "a copy may still be answered: no new request yet";
    r.ctl->Drive(r.now);
    EXPECT_EQ(r.Queue(), (std::vector<int>{2, 3, 1}));
    // The second copy answered differently: reported.
    r.Reply(1, "");
    EXPECT_FALSE(r.F(1).open);
    EXPECT_EQ(r.stats.duplicates, 1);
    ASSERT_EQ(r.report.failures.size(), 1u) << r.report.failures[0] << r.report.failures[1];
    EXPECT_NE(r.report.failures[0].find("answered"), std::string::npos);
    // Now terminal 1 asks for its next chunk.
    r.ctl->Drive(r.now);
    EXPECT_EQ(r.F(1).text, "1Z.4");
}

TEST(SimController, AQuietLineEndsEveryMessage) {
    Rig r(300);
    r.opt.lossy = true;
    r.ctl->strict = false;
    r.ctl->CheckTimeouts(r.now);
    EXPECT_EQ(r.Queue().size(), 3u);
    r.ctl->CheckTimeouts(r.now + 299);
    EXPECT_EQ(r.Queue().size(), 3u);
    EXPECT_EQ(r.stats.timeouts, 0);
    r.ctl->CheckTimeouts(r.now + 300);
    EXPECT_TRUE(r.Queue().empty());
    EXPECT_EQ(r.stats.timeouts, 1);
    for (int t : {1, 2, 3}) EXPECT_NE(r.F(t).resend_at, 0) << t;
}

TEST(SimController, ARepliedTimeOutIsAFailureOnAFaultlessLine) {
    Rig r(300);
    r.ctl->CheckTimeouts(r.now + 300);
    EXPECT_FALSE(r.report.failures.empty()) << "without injected faults a lost reply is the driver's fault";
}

TEST(SimController, ProbesAndTheControllersQuestionsAreToldApart) {
    Rig r;
    r.ctl->strict = false;
    Step ask;
    ask.action = Action::Ask;
    ask.line = 2;
    ask.name = "NEBTYPE";
    ask.text = "NEB-80";
    ask.has_value = true;
    r.ctl->tracks[kController].steps.push_back(&ask);
    r.ctl->Advance(r.now);  // the question goes out after the three requests
    auto probe = [&](int k) { r.ctl->queue.push_back({kController, true, r.now, true, k}); };
    // A probe sent after the question is answered first: the question and
    // everything before the probe got nothing.
    probe(0);
    RxEvent e;
    e.kind = RxEvent::Message;
    e.text = "/" + ProbeValue(0);
    r.ctl->OnEvent(e, r.now);
    EXPECT_TRUE(r.Queue().empty());
    EXPECT_NE(r.F(kController).resend_at, 0);
    // The question repeated behind an older probe that will never be
    // answered: its answer is the question's, not the probe's.
    r.ctl->queue.clear();
    probe(3);
    r.ctl->SendFlight(kController, r.now);
    e.text = "/NEB-80";
    r.ctl->OnEvent(e, r.now);
    EXPECT_TRUE(r.Queue().empty());
    EXPECT_TRUE(r.ctl->tracks[kController].cur_done);
    EXPECT_TRUE(r.report.failures.empty()) << r.report.failures[0];
}

TEST(SimController, AMessageForNoSimulatedTerminalIsReported) {
    Rig r;
    r.Reply(9, "x");
    EXPECT_EQ(r.Queue().size(), 3u);
    EXPECT_EQ(r.stats.stray, 1);
    EXPECT_FALSE(r.report.failures.empty());
}

// A driver stopped for 10 s: the terminals time out and repeat, the
// controller probes all along. When the driver goes on it answers every
// probe it holds, late; none of those answers may end a request sent after
// the stall, or its terminal repeats it and takes the answer to the repeat
// for the answer to its next request.
TEST(SimController, LateAnswersToProbesOfAStallEndNothingSentAfterIt) {
    Rig r;
    r.opt.lossy = true;
    r.ctl->strict = false;
    std::vector<int> probes_sent;
    for (int64_t end = r.now + 10000; r.now < end; r.now += 10) {
        int before = r.ctl->next_probe;
        long sent = r.stats.probes;
        r.ctl->CheckTimeouts(r.now);
        if (r.stats.probes != sent) probes_sent.push_back(before);
        r.ctl->Drive(r.now);
    }
    ASSERT_GE(r.stats.timeouts, 3);
    ASSERT_GT(probes_sent.size(), 30u);  // enough for a short cycle of keys to come round
    // Terminal 1's first copy is answered; it asks for its next chunk, and
    // the line stays quiet long enough for another probe.
    r.Reply(1, FirstChunk());
    r.ctl->Drive(r.now);
    ASSERT_EQ(r.F(1).text, "1Z.4");
    r.now += 400;
    long sent = r.stats.probes;
    r.ctl->CheckTimeouts(r.now);
    ASSERT_EQ(r.stats.probes, sent + 1);
    // The driver answers the probes of the stall, in order.
    for (int k : probes_sent) {
        RxEvent e;
        e.kind = RxEvent::Message;
        e.text = "/" + ProbeValue(k);
        r.ctl->OnEvent(e, r.now);
    }
    EXPECT_EQ(r.F(1).copies, 1) << "terminal 1's next request was taken for lost";
    EXPECT_EQ(r.F(1).resend_at, 0);
}

// A request whose check byte is 0x15 goes out as it is, and is counted.
TEST(SimController, AFramedRequestKeepsTheCheckByte0x15) {
    Rig r;
    for (int t = 0; t < 80; ++t) {
        for (int n = 1; n < 300; ++n) {
            for (const char* code : {"X.", "C.", "W."}) {
                r.ctl->Open(t, code + std::to_string(n), true, r.now);
                EXPECT_EQ(r.F(t).text.substr(1), code + std::to_string(n));
            }
        }
    }
    EXPECT_GT(r.stats.nak_checks, 0);
}

}  // namespace
