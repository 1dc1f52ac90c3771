/*
 * Keeps one link on a fake line for the whole process, built by the first OpenFuzzLink call.
 * FuzzArrive puts bytes on that line and runs the receive handler; window messages go to FuzzProc,
 * which records them in the shared FuzzLink. FuzzTakeSent drains what was written back.
 * OpenFuzzLink must come first, as the other two go through link_state.
 */
#include "fuzz_support.h"

#include "link/link_frame.h"
#include "link/serial_driver.h"
#include "platform/loop/loop.h"
#include "platform/serial/comm.h"
#include "session/session.h"
#include "support/recording_window.h"
#include "support/temp_dir.h"
#include "terminal/params.h"
#include "core/main_window.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

using namespace zarn::core;
using namespace zarn::link;
using namespace zarn::terminal;
using namespace zarn::session;

void FuzzFail(const char* file, int line, const char* cond, const char* detail, ...) {
    std::fprintf(stderr, "\n%s:%d: check failed: %s\n", file, line, cond);
    // FUZZ_CHECK appends "" to its arguments, so a check without a message arrives here with an
    // empty detail.
    if (detail && *detail) {
        va_list ap;
        va_start(ap, detail);
        std::vfprintf(stderr, detail, ap);
        va_end(ap);
        std::fputc('\n', stderr);
    }
    std::abort();
}

namespace {

FuzzLink* link_state = nullptr;

long FuzzProc(platform::Hwnd, int msg, long wparam, const char* lparam) {
    if (msg != platform::WM_USER || !link_state) return 0;
    if (wparam == CmdLogText) link_state->logs.push_back(lparam ? lparam : "");
    if (wparam != CmdFrameReceived) return 0;
    link_state->delivered.push_back(lparam ? lparam : "");
    if (link_state->serve_session) {
        int16_t nt = 0;
        RxZARN(&nt, param);
    } else {
        // The text is already in delivered; this copy is dropped.
        char text[400];
        gets_ser(text, sizeof text);
    }
    return 0;
}

}  // namespace

FuzzLink& OpenFuzzLink(const std::string& config_lines, bool serve_session) {
    static FuzzLink link;
    static std::unique_ptr<TempDir> root;
    static std::unique_ptr<platform::FakeCommLine> line;
    // Later calls return the first link and ignore both arguments.
    if (link_state) return link;
    InstallRecordingMainWindow();  // makes the loop
    platform::DestroyWindowProc(hwndMain);
    hwndMain = platform::CreateWindowProc(FuzzProc);
    root = std::make_unique<TempDir>();
    link.root = root->path();
    link.work_dir = root->file("work");
    std::filesystem::create_directory(link.work_dir);
    std::filesystem::current_path(link.work_dir);
    line = std::make_unique<platform::FakeCommLine>();
    platform::SetCommLine(line.get());
    link.line = line.get();
    link.serve_session = serve_session;
    // The name is relative, so the directory change must precede it; config_lines must end its own
    // last line.
    WriteFileBytes("config.neb", config_lines + "COM = 1,9600,E,7,1\r\nCOM1 = /dev/fake-line\r\n");
    // Set last: until then FuzzProc ignores every message.
    link_state = &link;
    return link;
}

void FuzzArrive(const std::string& batch) {
    link_state->line->Arrive(batch);
    RxCommNotify();
}

std::string FuzzTakeSent() {
    std::string s;
    // The swap leaves sent empty for the next call.
    s.swap(link_state->line->sent);
    return s;
}
