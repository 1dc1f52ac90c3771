/*
 * Runs the serial driver against a pseudo-terminal or a fake line and records what reaches its
 * main window. Open puts LinkProc behind hwndMain, so a comm notification goes to RxCommNotify and
 * the driver's commands come back as user messages. Feed supplies input and runs the loop in which
 * this happens. The results gather in the global link_window, which Open resets, so replies must
 * be queued after it.
 */
#include "link_harness.h"

#include "link/link_frame.h"
#include "link/serial_driver.h"
#include "platform/serial/comm.h"
#include "support/recording_window.h"
#include "core/main_window.h"

#include <unistd.h>

using namespace zarn::core;
using namespace zarn::link;

LinkWindow link_window;

static long LinkProc(platform::Hwnd, int msg, long wparam, const char* lparam) {
    if (msg == platform::WM_COMMNOTIFY) {
        RxCommNotify(wparam, platform::CommNotifyFlags(lparam));
        return 0;
    }
    if (msg != platform::WM_USER) return 0;
    if (wparam == 1) link_window.logs.push_back(lparam ? lparam : "");
    if (wparam != 2) return 0;
    link_window.commands2.push_back(lparam ? lparam : "");
    // Taken before gets_ser, so it holds only what the driver wrote before the fetch. Reading
    // consumes these bytes: a later LineOutput will not see them. On the fake line master stays -1
    // and an empty string is recorded.
    std::string seen;
    if (link_window.master >= 0) {
        char buf[4096];
        ssize_t r;
        while ((r = read(link_window.master, buf, sizeof buf)) > 0) seen.append(buf, size_t(r));
    }
    link_window.line_at_delivery.push_back(seen);
    char text[400];
    if (gets_ser(text, sizeof text)) {
        link_window.fetched.push_back(text);
        if (!link_window.replies.empty()) {
            puts_ser(link_window.replies.front().c_str());
            link_window.replies.pop_front();
        }
    } else {
        ++link_window.refused;
    }
    return 0;
}

void LinkTest::Open(int stx_mode, bool fake) {
    InstallRecordingMainWindow();  // makes the loop
    platform::DestroyWindowProc(hwndMain);
    hwndMain = platform::CreateWindowProc(LinkProc);
    link_window = LinkWindow{};
    // config.neb below is a relative path, so the directory must be entered first, and once even
    // if a test opens twice.
    if (!entered) dir.Enter();
    entered = true;
    std::string device = "/dev/fake-line";
    if (fake) {
        line = std::make_unique<platform::FakeCommLine>();
        platform::SetCommLine(line.get());
    } else {
        pty = std::make_unique<Pty>();
        device = pty->slave_path();
        link_window.master = pty->master();
    }
    WriteFileBytes("config.neb", "COM = 1,9600,E,7,1\r\nCOM1 = " + device + "\r\n");
    RxInitState();
    ASSERT_EQ(open_ser(1, 9600, 3, 1, 7), 0);
    link_window.logs.clear();  // the line that names the opened device
    StxRec.STX_Mode = int8_t(stx_mode);
    StxRec.UltimoTxMsg[0] = 0;
    TimerTimeoutCharOn = 0;
    RxResetBuffer();
    platform::SetCommEventMask(idComDev, platform::EV_RXCHAR | platform::EV_ERR);
    ASSERT_TRUE(platform::EnableCommNotification(idComDev, hwndMain, -1, -1));
}

void LinkTest::TearDown() {
    close_ser();
    // The platform holds a raw pointer to the fake line, which dies with the fixture.
    platform::SetCommLine(nullptr);
    link_window.master = -1;
}

void LinkTest::Feed(const std::string& bytes, const std::function<bool()>& cond, int settle_ms) {
    if (line) {
        line->Arrive(bytes);
    } else {
        // A pseudo-terminal holds a few KiB: longer input goes in pieces,
        // with the driver reading in between.
        constexpr size_t kPiece = 2048;
        // 5000 bytes go as 2048, 2048 and 904, with 20 ms of loop before the second and third.
        for (size_t at = 0; at < bytes.size(); at += kPiece) {
            if (at > 0) platform::WaitUntil([] { return false; }, 20);
            pty->Write(bytes.substr(at, kPiece));
        }
    }
    // The outcome of the wait is dropped: after 3 s Feed returns anyway, so the test must check
    // the condition itself.
    if (cond)
        platform::WaitUntil(cond, 3000);
    else
        platform::WaitUntil([] { return false; }, settle_ms);
}

std::string LinkTest::LineOutput(int ms) {
    if (line) {
        std::string s = line->sent;
        line->sent.clear();
        return s;
    }
    return pty->ReadFor(ms);
}

// Needs the pseudo-terminal: pty is null on the fake line.
std::string LinkTest::LineOutputUntil(const std::string& suffix, int ms) {
    return pty->ReadUntilSuffix(suffix, ms);
}

void LinkTest::Ticks(int n) {
    for (int i = 0; i < n; ++i) RxCharTimeoutTick();
}

std::vector<std::string> LinkTest::LogsContaining(const std::string& text) const {
    std::vector<std::string> out;
    for (const std::string& l : link_window.logs)
        if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
}

std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    // A zero value is kept as a byte of the string.
    for (int v : values) s.push_back(char(v));
    return s;
}

