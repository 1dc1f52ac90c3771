/*
 * Runs the session inside the test process and records what comes out of it. Bytes that Send
 * writes on the pseudo-terminal reach the window procedure as serial notifications, which it
 * passes to the receive handler; a completed frame comes back as a command, and its result is
 * stored in the harness that `current` points to. The frame count raised there is what ends Send's
 * wait. The log, the window and `current` belong to the whole process, so one harness may live at
 * a time, and a test has to open the session before it sends.
 */
#include "session_harness.h"

#include "status/status_file.h"
#include "link/link_frame.h"
#include "link/serial_driver.h"
#include "platform/loop/loop.h"
#include "platform/serial/comm.h"
#include "session/session.h"
#include "shell/shell.h"
#include "core/shared_buffers.h"
#include "config/config_reader.h"
#include "core/log_print.h"
#include "core/log_repeat.h"
#include "core/main_window.h"

#include <cstring>

using namespace zarn::config;
using namespace zarn::core;
using namespace zarn::status;
using namespace zarn::link;
using namespace zarn::terminal;
using namespace zarn::session;
using namespace zarn::shell;

namespace {

SessionHarness* current = nullptr;
std::vector<std::string> log_lines;

long HarnessProc(platform::Hwnd, int msg, long wparam, const char* lparam) {
    if (msg == platform::WM_USER && wparam == CmdLogText) {
        log_lines.push_back(lparam ? lparam : "");
    } else if (msg == platform::WM_USER && wparam == CmdFrameReceived && current && current->shell_command2) {
        // Emptied first, so that a text found afterwards was left by this frame and not by an
        // earlier one.
        szMessaggioFromVud[0] = 0;
        FrameReceived(lparam);
        if (szMessaggioFromVud[0]) current->vud_texts.push_back(szMessaggioFromVud.data());
        current->frames++;
    } else if (msg == platform::WM_USER && wparam == CmdFrameReceived && current) {
        int16_t nt = 0;
        RxZARN(&nt, param);
        // Requests that RxZARN deals with itself leave the first parameter empty, so `rx` gets the
        // messages for the PC side. The frame is counted in both cases, or Send would sit out its
        // time-out.
        if (param[0][0]) {
            RxResult r{nt, {}, IsParamNotEmpty};
            for (int i = 0; i < 16; ++i) r.param[i] = param[i].data();
            current->rx.push_back(r);
        }
        current->frames++;
    } else if (msg == platform::WM_COMMNOTIFY) {
        RxCommNotify(wparam, platform::CommNotifyFlags(lparam));
    } else if (msg == platform::WM_TIMER) {
        RxCharTimeoutTick();
    }
    return 0;
}

}  // namespace

SessionHarness::SessionHarness() {
    static int argc = 1;
    static char name[] = "test_session";
    static char* argv[] = {name, nullptr};
    platform::LoopInit(argc, argv);
    dir.Enter();
    if (platform::IsWindowProc(hwndMain)) platform::DestroyWindowProc(hwndMain);
    hwndMain = platform::CreateWindowProc(HarnessProc);
    ConnectPlatformLog();
    SetNumberedMessagesSwitch(&ConfigRec.Verboso);
    TheLogRepeats().Forget();
    log_lines.clear();
    current = this;
    // A newly created status file copies the working record, so one left by an earlier test would
    // show up in its records.
    FileStatusRec = TipoFileStatusRec{};
    RxInitState();
}

SessionHarness::~SessionHarness() {
    close_ser();
    current = nullptr;
    platform::DestroyWindowProc(hwndMain);
    hwndMain = 0;
}

void SessionHarness::WriteConfig(const std::string& lines, bool with_port) {
    std::string text = lines;
    if (with_port) text += "COM = 1,9600,N,8,1\nCOM1 = " + pty->slave_path() + "\n";
    WriteFileBytes(dir.file("config.neb"), text);
}

void SessionHarness::NewPty() {
    close_ser();
    pty = std::make_unique<Pty>();
}

int SessionHarness::Open() {
    // OpenZARN may rewrite the name in place, hence an array and not a literal.
    char name[] = "CONFIG.NEB";
    int rc = OpenZARN(name);
    if (rc > 0) {
        platform::SetCommEventMask(idComDev, platform::EV_RXCHAR | platform::EV_ERR);
        platform::EnableCommNotification(idComDev, hwndMain, -1, -1);
        RxResetBuffer();
    }
    return rc;
}

void SessionHarness::Send(const std::string& bytes, int count) {
    // The target is fixed before the write, as handlers raise `frames` during the wait. A time-out
    // is not reported here; the caller's checks have to show it.
    int want = frames + count;
    pty->Write(bytes);
    platform::WaitUntil([&] { return frames >= want; }, 2000);
}

std::string SessionHarness::Line(int ms) {
    platform::WaitUntil([] { return false; }, 0);
    return pty->ReadFor(ms);
}

std::string SessionHarness::LineUntil(const std::string& suffix, int ms) { return pty->ReadUntilSuffix(suffix, ms); }

std::vector<std::string> SessionHarness::Log() const { return log_lines; }
void SessionHarness::ClearLog() {
    log_lines.clear();
    TheLogRepeats().Forget();  // a fresh log: no text is a repeat of an earlier one
}

std::string SessionHarness::StatusRecord(int n) const {
    std::string file = ReadFileBytes(dir.file("zarnsts.tmp"));
    // Record n needs n + 1 whole records in the file: record 2 needs 3 * StatusRecSize bytes.
    if (file.size() < size_t(n + 1) * StatusRecSize) return "";
    return file.substr(size_t(n) * StatusRecSize, StatusRecSize);
}
