// Windows without a display: each window is a record of its lines and
// state; the texts logged to the log window go to standard output, one line
// each, the texts logged to other windows and the message boxes to standard
// error, each flushed at once, all in the form of console_line.h.
#include "platform/window/window.h"

#include "platform/window/console_line.h"

#include <syslog.h>

#include <cstdio>
#include <deque>
#include <map>
#include <vector>

namespace platform {
namespace {

// Silences LogText and MessageBox only; Insert keeps its lines either way.
bool echo = true;

struct Line {
    std::string text;
    uint32_t colour;
};

// Two rules hold between calls: bytes is the sum of each line's length plus one, and selection is
// LB_ERR or the index of a line that exists.
struct ConsoleWindow {
    ListWindowSpec layout;
    std::string title;
    std::deque<Line> lines;  // a full log list loses its first line for each new one
    unsigned bytes = 0;  // text held, terminators included
    int selection = LB_ERR;
    bool visible = false;
    bool minimized = false;
    IconId icon = Icon0;
    Rect rect{};
};

// Keeps one record per handle, looked up at each call; an unknown handle gets a failure or neutral
// answer and changes nothing. Window procedures are called from inside Insert, Destroy and
// SetFocus, so they may call back into this object.
class ConsoleWindows : public WindowSystem {
public:
    bool Create(Hwnd hwnd, const ListWindowSpec& layout) override {
        // The procedure must exist first, and a handle in use is refused so that its record is not
        // overwritten.
        if (!IsWindowProc(hwnd) || windows_.count(hwnd)) return false;
        ConsoleWindow& w = windows_[hwnd];
        w.layout = layout;
        w.title = layout.title ? layout.title : "";
        // Points the layout at the record's own copy, so the caller's title need not outlive this
        // call.
        w.layout.title = w.title.c_str();
        w.rect = layout.rect;
        return true;
    }

    void Destroy(Hwnd hwnd) override {
        if (!windows_.count(hwnd)) return;
        // Owned windows go first, as their owner ends.
        std::vector<Hwnd> owned;
        // Collected first, because each nested Destroy erases from the map this loop walks.
        for (auto& [h, w] : windows_)
            if (w.layout.owner == hwnd) owned.push_back(h);
        for (Hwnd h : owned) Destroy(h);
        // Cleared without WM_KILLFOCUS; a later SetFocus then has no old window to notify.
        if (focus_ == hwnd) focus_ = 0;
        // Sent while the record still stands, so the procedure can read its window's lines and
        // state one last time.
        SendMessage(hwnd, WM_DESTROY, 0, nullptr);
        windows_.erase(hwnd);
        DestroyWindowProc(hwnd);
    }

    bool Exists(Hwnd hwnd) override { return windows_.count(hwnd) != 0; }

    int Insert(Hwnd hwnd, int pos, const char* text) override {
        ConsoleWindow* w = Find(hwnd);
        if (!w) return LB_ERR;
        std::string t = text ? text : "";
        unsigned need = unsigned(t.size()) + 1;
        // The bound itself is allowed: with capacity 10 and 6 bytes held, "abc" needs 4 and fits,
        // "abcd" needs 5 and is refused.
        if (w->layout.capacity && w->bytes + need > w->layout.capacity) return LB_ERRSPACE;
        int n = int(w->lines.size());
        if (pos < 0 || pos > n) pos = n;
        // Asked once per line and stored; LineColour later answers the stored value without asking
        // the procedure again.
        uint32_t colour = uint32_t(SendMessage(hwnd, WM_CTLCOLOR, 0, nullptr));
        w->lines.insert(w->lines.begin() + pos, Line{t, colour});
        w->bytes += need;
        if (w->selection >= pos) ++w->selection;
        return pos;
    }

    int Delete(Hwnd hwnd, int pos) override {
        ConsoleWindow* w = Find(hwnd);
        if (!w || pos < 0 || pos >= int(w->lines.size())) return LB_ERR;
        // Taken off before the erase, while the text can still be measured.
        w->bytes -= unsigned(w->lines[pos].text.size()) + 1;
        w->lines.erase(w->lines.begin() + pos);
        if (w->selection == pos)
            w->selection = LB_ERR;
        else if (w->selection > pos)
            --w->selection;
        return int(w->lines.size());
    }

    void Reset(Hwnd hwnd) override {
        if (ConsoleWindow* w = Find(hwnd)) {
            w->lines.clear();
            // Must go with the lines, or Insert would count text that is gone and refuse new lines
            // too early.
            w->bytes = 0;
            w->selection = LB_ERR;
        }
    }

    int Count(Hwnd hwnd) override {
        ConsoleWindow* w = Find(hwnd);
        return w ? int(w->lines.size()) : LB_ERR;
    }

    std::string Text(Hwnd hwnd, int pos) override {
        ConsoleWindow* w = Find(hwnd);
        if (!w || pos < 0 || pos >= int(w->lines.size())) return {};
        return w->lines[pos].text;
    }

    uint32_t LineColour(Hwnd hwnd, int pos) override {
        ConsoleWindow* w = Find(hwnd);
        if (!w || pos < 0 || pos >= int(w->lines.size())) return 0;
        return w->lines[pos].colour;
    }

    int SetSelection(Hwnd hwnd, int pos) override {
        ConsoleWindow* w = Find(hwnd);
        // A bad position leaves the earlier selection in place, so -1 does not clear it.
        if (!w || pos < 0 || pos >= int(w->lines.size())) return LB_ERR;
        w->selection = pos;
        return pos;
    }

    int Selection(Hwnd hwnd) override {
        ConsoleWindow* w = Find(hwnd);
        return w ? w->selection : LB_ERR;
    }

    void SetRedraw(Hwnd, bool) override {}

    void Show(Hwnd hwnd, int sw) override {
        ConsoleWindow* w = Find(hwnd);
        if (!w) return;
        switch (sw) {
        // Leaves minimized alone, so SW_SHOWNOACTIVATE later brings the window back in the state
        // it had.
        case SW_HIDE: w->visible = false; break;
        case SW_SHOWNORMAL: w->visible = true; w->minimized = false; break;
        case SW_SHOWMINIMIZED: w->visible = true; w->minimized = true; break;
        case SW_SHOWNOACTIVATE: w->visible = true; break;
        default: break;
        }
    }

    bool IsVisible(Hwnd hwnd) override {
        ConsoleWindow* w = Find(hwnd);
        return w && w->visible;
    }

    bool IsMinimized(Hwnd hwnd) override {
        ConsoleWindow* w = Find(hwnd);
        return w && w->minimized;
    }

    void Update(Hwnd) override {}
    void RefreshIcon(Hwnd) override {}

    void SetIcon(Hwnd hwnd, IconId icon) override {
        if (ConsoleWindow* w = Find(hwnd)) w->icon = icon;
    }

    IconId Icon(Hwnd hwnd) override {
        ConsoleWindow* w = Find(hwnd);
        return w ? w->icon : Icon0;
    }

    bool ShowsIcons() override { return false; }

    bool WindowRect(Hwnd hwnd, Rect* r) override {
        ConsoleWindow* w = Find(hwnd);
        if (!w) return false;
        *r = w->rect;
        return true;
    }

    void Touch(Hwnd) override {}

    // Nothing of ours is on a screen.
    Hwnd WindowFromPoint(int, int) override { return 0; }

    void SetFocus(Hwnd hwnd) override {
        // Also ends the recursion when a handler asks for the focus its window already has.
        if (!Find(hwnd) || focus_ == hwnd) return;
        Hwnd old = focus_;
        // Set before either message, so a handler that calls Focus() sees the new window.
        focus_ = hwnd;
        if (old) SendMessage(old, WM_KILLFOCUS, 0, nullptr);
        SendMessage(hwnd, WM_SETFOCUS, 0, nullptr);
    }

    Hwnd Focus() override { return focus_; }
    void SetArrowCursor(Hwnd) override {}
    // Answers the count after the change: from 0, hiding gives -1 and showing again gives 0.
    int ShowCursor(bool show) override { return cursor_count_ += show ? 1 : -1; }

    int MessageBox(Hwnd, const char* text, const char* title, int) override {
        if (!echo) return IDOK;
        std::string t = std::string("[") + (title ? title : "") + "] " + (text ? text : "");
        // A box stops the operator: in a journal it is an error.
        WriteLine(stderr, t, LOG_ERR);
        return IDOK;
    }

    void LogText(Hwnd hwnd, const char* text, int priority) override {
        ConsoleWindow* w = Find(hwnd);
        if (!echo || !w) return;
        if (w->layout.log_to_stdout)
            WriteLine(stdout, text ? text : "", priority);
        else
            WriteLine(stderr, "[" + w->title + "] " + (text ? text : ""), priority);
    }

    void ScreenSize(int* w, int* h) override {
        *w = 640;
        *h = 480;
    }
    int CaptionHeight() override { return 20; }

private:
    // One write per line, flushed at once: a reader on a pipe sees it as it
    // comes. A text with nothing to show writes nothing.
    static void WriteLine(FILE* out, const std::string& text, int priority) {
        // A text of line ends alone counts as empty. Those that open with "[TITLE] " pass even
        // when the rest is empty, so only the log window's texts can be skipped here.
        size_t shown = text.find_first_not_of("\r\n");
        if (shown == std::string::npos) return;
        // The format is read for each line, so a change to it holds from the next line on.
        std::string line = ConsoleLine(text.c_str(), priority, ConsoleLineFormat(), LoopTimeOfDayMs());
        // Added last, since ConsoleLine drops a line feed that closes the text.
        line += '\n';
        if (out == stderr) std::fflush(stdout);  // keep the order of the two streams
        std::fwrite(line.data(), 1, line.size(), out);
        std::fflush(out);
    }

    // The pointer holds until that window is destroyed; other windows may come and go meanwhile.
    ConsoleWindow* Find(Hwnd hwnd) {
        auto it = windows_.find(hwnd);
        return it == windows_.end() ? nullptr : &it->second;
    }

    // The container must not move its records: layout.title points into its own record, and Insert
    // holds a record's address across SendMessage.
    std::map<Hwnd, ConsoleWindow> windows_;
    Hwnd focus_ = 0;
    int cursor_count_ = 0;
};

}  // namespace

void SetConsoleEcho(bool on) { echo = on; }

WindowSystem* ConsoleWindowSystem() {
    // Made at the first call and shared by all callers, who must not delete it.
    static ConsoleWindows console;
    return &console;
}

}  // namespace platform
