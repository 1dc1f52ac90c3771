#include "platform/loop/loop.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace platform;

namespace {

std::vector<std::string> trace;

long TraceProc(Hwnd, int msg, long wparam, const char* lparam) {
    if (msg == WM_USER) trace.push_back(std::to_string(wparam) + (lparam ? std::string(":") + lparam : ""));
    if (msg == WM_TIMER) trace.push_back("tick@" + std::to_string(LoopNowMs()));
    return wparam * 10;
}

class LoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "t";
        static char* argv[] = {name, nullptr};
        LoopInit(argc, argv);
        trace.clear();
        hwnd = CreateWindowProc(TraceProc);
    }
    void TearDown() override {
        DestroyWindowProc(hwnd);
        SetLoopClock(nullptr);
    }
    // One round of dispatch: what is pending now is delivered.
    static void Dispatch() {
        bool posted = false;
        LoopPost([&] { posted = true; });
        WaitUntil([&] { return posted; }, 5000);
    }
    Hwnd hwnd = 0;
    ManualClock clock{1000, 1700000000};
};

}  // namespace

TEST_F(LoopTest, SentRunsAtOncePostedInOrderLater) {
    char text[] = "a";
    PostMessage(hwnd, WM_USER, 1, text);
    text[0] = 'z';  // a posted text is copied
    EXPECT_EQ(SendMessage(hwnd, WM_USER, 2, nullptr), 20);
    PostMessage(hwnd, WM_USER, 3, nullptr);
    EXPECT_EQ(trace, (std::vector<std::string>{"2"}));
    WaitUntil([] { return trace.size() == 3; }, 1000);
    EXPECT_EQ(trace, (std::vector<std::string>{"2", "1:a", "3"}));
    EXPECT_EQ(SendMessage(9999, WM_USER, 1, nullptr), 0);
}

TEST_F(LoopTest, TimerTicksAreCountedNotTimed) {
    // On the real clock: ticks come, and none after KillTimer once the
    // clock has gone well past the next one.
    ASSERT_TRUE(SetTimer(hwnd, 1, 5));
    WaitUntil([] { return trace.size() >= 5; }, 5000);
    KillTimer(hwnd, 1);
    size_t ticks = trace.size();
    EXPECT_GE(ticks, 5u);
    SetLoopClock(&clock);
    clock.Advance(1000);
    EXPECT_EQ(trace.size(), ticks);
}

TEST_F(LoopTest, DrivenClockRunsEveryTimerAtItsDeadline) {
    SetLoopClock(&clock);
    auto note = [&](const std::string& what) { trace.push_back(what + "@" + std::to_string(LoopNowMs())); };
    ASSERT_TRUE(SetTimer(hwnd, 1, 50));
    LoopAfter(120, [&] {
        note("once");
        // Set from a timer within the span: it runs within it too, and what
        // it posts runs before the next timer.
        LoopAfter(10, [&] {
            note("inner");
            LoopPost([&] { note("posted"); });
        });
    });
    int cancelled = LoopAfter(60, [&] { note("cancelled"); });
    CancelOnce(cancelled);
    clock.Advance(149);
    EXPECT_EQ(trace, (std::vector<std::string>{"tick@1050", "tick@1100", "once@1120", "inner@1130", "posted@1130"}));
    EXPECT_EQ(LoopNowMs(), 1149);
    trace.clear();
    clock.Advance(1);
    EXPECT_EQ(trace, (std::vector<std::string>{"tick@1150"}));  // at its deadline exactly
    clock.Advance(5000);
    EXPECT_EQ(trace.size(), 101u);  // a tick every 50 ms, none lost or doubled
    KillTimer(hwnd, 1);
    clock.Advance(5000);
    EXPECT_EQ(trace.size(), 101u);

    // Time that passes in a blocking call: what came due runs at the next
    // dispatch, not inside the caller.
    bool ran = false;
    LoopAfter(100, [&] { ran = true; });
    clock.SleepFor(100);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(WaitUntil([&] { return ran; }, 5000));

    // The time of day moves with the clock.
    EXPECT_EQ(LoopTimeOfDay(), 1700000000 + (LoopNowMs() - 1000) / 1000);
}

TEST_F(LoopTest, TimersKeepTheirTimeLeftWhenTheClockIsChanged) {
    // Armed on one clock, then another that reads quite differently: the
    // timer keeps the time it still had to run. Both clocks are driven, so
    // no real time passes between the two.
    ManualClock before{500000, 1700000000};
    SetLoopClock(&before);
    bool fired = false;
    LoopAfter(60000, [&] { fired = true; });
    before.Advance(10000);
    SetLoopClock(&clock);
    clock.Advance(49999);
    EXPECT_FALSE(fired);
    clock.Advance(1);
    EXPECT_TRUE(fired);
}

TEST_F(LoopTest, WatchIsNotReenteredFromANestedWait) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    int calls = 0, depth = 0, max_depth = 0;
    bool posted_ran = false;
    WatchId id = WatchFd(fds[0], [&] {
        ++calls;
        max_depth = std::max(max_depth, ++depth);
        char c;
        if (read(fds[0], &c, 1) != 1) c = 0;
        if (c == '1') {
            // More data arrives while the handler waits: it must not run nested.
            if (write(fds[1], "2", 1) != 1) ADD_FAILURE();
            LoopPost([&] { posted_ran = true; });
            WaitUntil([&] { return posted_ran; }, 2000);
            // The "2" is already readable here. These 30 ms give the loop time to call the handler
            // again, which would raise max_depth to 2.
            WaitUntil([] { return false; }, 30);
        }
        --depth;
    });
    ASSERT_EQ(write(fds[1], "1", 1), 1);
    WaitUntil([&] { return calls == 2; }, 2000);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(max_depth, 1);
    EXPECT_TRUE(posted_ran);
    UnwatchFd(id);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(LoopTest, HungUpWatchIsNotDeliveredInABusyLoop) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    close(fds[1]);  // the reader sees end of file for ever
    SetLoopClock(&clock);
    int calls = 0;
    WatchId id = WatchFd(fds[0], [&] { ++calls; });
    ASSERT_TRUE(WaitUntil([&] { return calls == 1; }, 5000));
    // Paused: the descriptor is still readable but nothing is delivered
    // until the pause is over, once per pause.
    for (int i = 0; i < 3; ++i) {
        clock.Advance(199);
        Dispatch();
        EXPECT_EQ(calls, i + 1);
        clock.Advance(1);
        ASSERT_TRUE(WaitUntil([&] { return calls == i + 2; }, 5000)) << i;
    }
    UnwatchFd(id);
    close(fds[0]);
}

TEST_F(LoopTest, WaitUntilTimesOutAndOnceTimersFire) {
    bool fired = false;
    int id = LoopAfter(10, [&] { fired = true; });
    EXPECT_GT(id, 0);
    EXPECT_TRUE(WaitUntil([&] { return fired; }, 2000));

    // On a driven clock a wait ends when the clock passes its deadline.
    SetLoopClock(&clock);
    bool never = false;
    int cancelled = LoopAfter(10, [&] { never = true; });
    CancelOnce(cancelled);
    LoopPost([&] { clock.Advance(100); });
    EXPECT_FALSE(WaitUntil([&] { return never; }, 100));
    EXPECT_EQ(LoopNowMs(), 1100);
}

namespace {

// A clock that moves on by 1 ms at every reading: it shows how often, and
// where, the loop reads it.
class SteppingClock : public LoopClock {
public:
    int64_t NowMs() override { return ++now_ms; }
    std::time_t TimeOfDay() override { return 1700000000; }
    int64_t TimeOfDayMs() override { return 1700000000000; }
    void SleepFor(int ms) override { now_ms += ms; }
    int64_t now_ms = 1000;
};

}  // namespace

TEST_F(LoopTest, ATurnReadsTheTimeOnceAndAgainOnlyWhenItWaits) {
    SteppingClock stepping;
    SetLoopClock(&stepping);
    // Outside a turn each reading is the clock's own.
    int64_t before = LoopNowMs();
    EXPECT_GT(LoopNowMs(), before);

    struct Seen {
        int64_t first = 0, again = 0, updated = 0, after_wait = 0;
    };
    auto look = [](Seen& s) {
        s.first = LoopNowMs();
        s.again = LoopNowMs();
        s.updated = LoopUpdateTime();
        bool posted = false;
        LoopPost([&] { posted = true; });
        WaitUntil([&] { return posted; }, 5000);  // a nested wait inside the turn
        s.after_wait = LoopNowMs();
    };
    // (Timers on a driven clock run as its owner moves it on; a timer's
    // turn is the same as these.)
    Seen in_posted, in_watch;
    bool posted_done = false, watch_done = false;
    LoopPost([&] {
        look(in_posted);
        posted_done = true;
    });
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    WatchId w = WatchFd(fds[0], [&] {
        char c;
        (void)read(fds[0], &c, 1);
        if (!watch_done) look(in_watch);
        watch_done = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return posted_done && watch_done; }, 5000));
    UnwatchFd(w);
    close(fds[0]);
    close(fds[1]);
    for (const Seen* s : {&in_posted, &in_watch}) {
        EXPECT_EQ(s->again, s->first);     // one instant for the whole turn
        EXPECT_GT(s->updated, s->first);   // read again when asked
        EXPECT_GT(s->after_wait, s->updated);  // and after a nested wait
    }
    SetLoopClock(nullptr);  // before the clock goes
}
