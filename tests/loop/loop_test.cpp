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
    if (msg == WM_TIMER) trace.push_back("tick");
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
    void TearDown() override { DestroyWindowProc(hwnd); }
    Hwnd hwnd = 0;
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
    ASSERT_TRUE(SetTimer(hwnd, 1, 5));
    WaitUntil([] { return trace.size() >= 5; }, 5000);
    KillTimer(hwnd, 1);
    size_t ticks = trace.size();
    EXPECT_GE(ticks, 5u);
    WaitUntil([] { return false; }, 50);
    EXPECT_EQ(trace.size(), ticks);  // no tick after KillTimer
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
    int calls = 0;
    WatchId id = WatchFd(fds[0], [&] { ++calls; });
    WaitUntil([] { return false; }, 500);
    UnwatchFd(id);
    EXPECT_GE(calls, 1);
    EXPECT_LE(calls, 10);
    close(fds[0]);
}

TEST_F(LoopTest, WaitUntilTimesOutAndOnceTimersFire) {
    bool fired = false;
    int id = LoopAfter(10, [&] { fired = true; });
    EXPECT_GT(id, 0);
    EXPECT_TRUE(WaitUntil([&] { return fired; }, 2000));
    bool never = false;
    int cancelled = LoopAfter(10, [&] { never = true; });
    CancelOnce(cancelled);
    EXPECT_FALSE(WaitUntil([&] { return never; }, 100));
}
