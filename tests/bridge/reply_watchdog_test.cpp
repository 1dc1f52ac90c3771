// The reply watchdog, whole course, on the loop's clock driven by the test:
// the driver in this process (console windows), the line on a real
// pseudo-terminal, and real zarn-dde peers in other processes. The peers'
// traffic is waited for; the waits of the watchdog are not waited out, the
// clock is moved past them.
#include "bridge_fixture.h"

#include "link/serial_driver.h"
#include "platform/dde/dde.h"
#include "platform/loop/loop.h"
#include "platform/window/window.h"
#include "shell/dde_bridge.h"
#include "shell/shell.h"
#include "core/main_window.h"

#include <cstdlib>
#include <ctime>

using namespace zarn::core;
using namespace zarn::link;

using namespace platform;
using namespace zarn::shell;

namespace {

class ReplyWatchdog : public ::testing::Test {
protected:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "test_bridge";
        static char* argv[] = {name, nullptr};
        LoopInit(argc, argv);
        WindowSystemInit();
        setenv("TZ", "UTC", 1);
        tzset();
        SetLoopClock(&clock);
        work.Enter();
        setenv("ZARN_DDE_DIR", dde.path().c_str(), 1);
        SetWindowSystem(ConsoleWindowSystem());
        SetConsoleEcho(false);
    }

    void TearDown() override {
        EndInProcessDriver();
        SetWindowSystem(nullptr);
        SetLoopClock(nullptr);
    }

    void StartDriver(const std::string& settings) {
        WriteFileBytes(work.file("config.neb"),
                       settings + "COM = 1,9600,N,8,1\nCOM1 = " + pty.slave_path() + "\nABC = 7\n");
        ReadDisplaySettings();
        ASSERT_TRUE(CreateMainWindow());
        ASSERT_EQ(DdeInitialize(&idInst, DDECALLBACK, kServerOptions, 0), DMLERR_NO_ERROR);
        ASSERT_EQ(DdeInitialize(&idInstReceive, DDECALLBACKRECEIVE, kClientOptions, 0), DMLERR_NO_ERROR);
        ASSERT_EQ(DdeInitialize(&idInstDebug, DDECALLBACKDEBUGGER, kClientOptions, 0), DMLERR_NO_ERROR);
        SendCommand(CmdInit, nullptr);
    }

    std::unique_ptr<Process> Peer(const std::vector<std::string>& args) {
        return std::make_unique<Process>(BuiltProgram("tools/zarn-dde"), args, work.path(),
                                         std::vector<std::string>{"ZARN_DDE_DIR=" + dde.path()});
    }

    // Waits, dispatching, for a peer's output to hold text n times.
    static bool Holds(Process& p, const std::string& text, size_t n = 1) {
        return WaitUntil([&] { return Count(p.Stdout(), text) >= n; }, 10000);
    }

    // The error window's lines that start with text.
    std::vector<std::string> ErrorLines(const std::string& text) {
        std::vector<std::string> out;
        for (int i = 0; i < Windows().Count(hwndStatus); ++i)
            if (Windows().Text(hwndStatus, i).rfind(text, 0) == 0) out.push_back(Windows().Text(hwndStatus, i));
        return out;
    }

    // 2026-03-01 12:00:00 UTC, and a monotonic reading far from zero.
    ManualClock clock{5000000, 1772366400};
    TempDir work, dde;
    Pty pty;
};

// A watcher of "rxfile" that never answers: the message is offered again at
// the end of each of four waits of 5 s (TIMEOUTDDE below 5 counts as 5),
// and after the fifth the error window gets its line with the time.
TEST_F(ReplyWatchdog, UnansweredMessageIsOfferedFiveTimesThenTimesOut) {
    StartDriver("V = 1\nSTX = 1\nTIMEOUTDDE = 3\n");
    auto watcher = Peer({"watch", "zarndrv", "vud", "rxfile"});
    ASSERT_TRUE(WaitUntil([&] { return watcher->Stderr().find("watching zarndrv/vud/rxfile") != std::string::npos; },
                          10000))
        << watcher->Stderr();

    pty.Write(LineFrame("3A"));
    const std::string offer = "3<01>A" + Seps(15) + "\n";
    ASSERT_TRUE(Holds(*watcher, offer)) << watcher->Stdout() << watcher->Stderr();
    const std::string timeout = "Timeout during synchronous advise transaction!";
    for (int k = 1; k < 5; ++k) {
        SCOPED_TRACE(k);
        clock.Advance(4999);
        EXPECT_EQ(NumProveAdvise, k - 1);  // not before the wait is over
        clock.Advance(1);
        EXPECT_EQ(NumProveAdvise, k);
        ASSERT_TRUE(Holds(*watcher, offer, size_t(k) + 1)) << watcher->Stdout();
    }
    clock.Advance(4999);
    EXPECT_TRUE(ErrorLines(timeout).empty());  // not before the end of the fifth wait
    clock.Advance(1);
    EXPECT_EQ(ErrorLines(timeout), (std::vector<std::string>{timeout + " 01/03/2026 12:00:25"}));
    EXPECT_EQ(NumProveAdvise, 0);
    EXPECT_EQ(TimerTimeoutDDE, 0);

    // Nothing more comes however long the clock runs: the sixth offer, had
    // one been made, would arrive before the next message's.
    clock.Advance(60000);
    pty.Write(LineFrame("4B"));
    ASSERT_TRUE(Holds(*watcher, "4<01>B")) << watcher->Stdout();
    EXPECT_EQ(Count(watcher->Stdout(), offer), 5u) << watcher->Stdout();
}

// An answer stops the watchdog: no offer again however long nobody writes.
TEST_F(ReplyWatchdog, AnAnswerStopsTheOffers) {
    StartDriver("V = 4\nSTX = 0\n");
    auto user = Peer({"user", "--trace"});
    ASSERT_TRUE(WaitUntil([&] { return user->Stderr().find("advise loop started on txfile") != std::string::npos; },
                          10000))
        << user->Stderr();
    pty.Write(LineFrame("3A"));
    ASSERT_TRUE(Holds(*user, "3<01>A" + Seps(15) + "\n")) << user->Stdout() << user->Stderr();
    EXPECT_NE(TimerTimeoutDDE, 0);
    user->WriteStdin("3HELLO\n");
    ASSERT_TRUE(WaitUntil(
        [] {
            for (int i = 0; i < Windows().Count(hwndMain); ++i)
                if (Windows().Text(hwndMain, i) == "TX: [03]HELLO<13>") return true;
            return false;
        },
        10000));
    EXPECT_EQ(pty.ReadUntilSuffix("\x1F", 10000), LineFrame("3HELLO"));
    EXPECT_EQ(TimerTimeoutDDE, 0);

    clock.Advance(6500);
    EXPECT_EQ(NumProveAdvise, 0);
    // A second offer of "3A" would have gone down the same conversation
    // before the offer of the next message.
    pty.Write(LinePlain("3B"));
    ASSERT_TRUE(Holds(*user, "3<01>B")) << user->Stdout();
    EXPECT_EQ(Count(user->Stdout(), "3<01>A"), 1u) << user->Stdout();
}

}  // namespace
