/*
 * Stands in for the main window and keeps the WM_USER commands sent to it in one static list.
 * InstallRecordingMainWindow can be called again for each test; it reuses a window that still
 * exists.
 */
#include "support/recording_window.h"

#include "config/config_reader.h"
#include "core/log_print.h"
#include "core/log_repeat.h"
#include "core/main_window.h"

using namespace zarn::core;

static std::vector<RecordedCommand> recorded;

static long RecordingProc(platform::Hwnd, int msg, long wparam, const char* lparam) {
    if (msg == platform::WM_USER) recorded.push_back({wparam, lparam ? lparam : ""});
    return 0;
}

std::vector<RecordedCommand>& InstallRecordingMainWindow() {
    static int argc = 1;
    static char name[] = "test";
    static char* argv[] = {name, nullptr};
    platform::LoopInit(argc, argv);
    if (!platform::IsWindowProc(hwndMain)) hwndMain = platform::CreateWindowProc(RecordingProc);
    ConnectPlatformLog();
    SetNumberedMessagesSwitch(&zarn::config::ConfigRec.Verboso);
    TheLogRepeats().Forget();
    // Cleared last, so nothing recorded during the setup remains. Earlier callers hold a reference
    // to this same list and see it emptied too.
    recorded.clear();
    return recorded;
}

std::vector<std::string> RecordedTexts(long code) {
    std::vector<std::string> out;
    for (const RecordedCommand& c : recorded)
        if (c.code == code) out.push_back(c.text);
    return out;
}
