// The driver's main and error windows in this process, on the console
// window system, with what a console cannot show recorded on top of it:
// the message boxes, the icon refreshes, and which window a screen point
// shows (the console has no screen; the Qt tests use real ones).
#pragma once

#include "platform/window/window.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

struct RecordedBox {
    std::string title, text;
    int type;
};

class RecordingWindows : public platform::WindowSystem {
public:
    platform::WindowSystem& base = *platform::ConsoleWindowSystem();
    std::vector<RecordedBox> boxes;
    struct LoggedText {
        platform::Hwnd hwnd;
        int priority;
        std::string text;
    };
    std::vector<LoggedText> logged;  // the whole texts logged to each window
    int refreshes = 0;  // RefreshIcon calls
    int touches = 0;    // Touch calls
    platform::Hwnd at_point = 0;  // what WindowFromPoint answers

    bool Create(platform::Hwnd h, const platform::ListWindowSpec& s) override { return base.Create(h, s); }
    void Destroy(platform::Hwnd h) override { base.Destroy(h); }
    bool Exists(platform::Hwnd h) override { return base.Exists(h); }
    int Insert(platform::Hwnd h, int pos, const char* t) override { return base.Insert(h, pos, t); }
    int Delete(platform::Hwnd h, int pos) override { return base.Delete(h, pos); }
    void Reset(platform::Hwnd h) override { base.Reset(h); }
    int Count(platform::Hwnd h) override { return base.Count(h); }
    std::string Text(platform::Hwnd h, int pos) override { return base.Text(h, pos); }
    uint32_t LineColour(platform::Hwnd h, int pos) override { return base.LineColour(h, pos); }
    int SetSelection(platform::Hwnd h, int pos) override { return base.SetSelection(h, pos); }
    int Selection(platform::Hwnd h) override { return base.Selection(h); }
    void SetRedraw(platform::Hwnd h, bool on) override { base.SetRedraw(h, on); }
    void Show(platform::Hwnd h, int sw) override { base.Show(h, sw); }
    bool IsVisible(platform::Hwnd h) override { return base.IsVisible(h); }
    bool IsMinimized(platform::Hwnd h) override { return base.IsMinimized(h); }
    void Update(platform::Hwnd h) override { base.Update(h); }
    void RefreshIcon(platform::Hwnd h) override {
        ++refreshes;
        base.RefreshIcon(h);
    }
    void SetIcon(platform::Hwnd h, platform::IconId i) override { base.SetIcon(h, i); }
    platform::IconId Icon(platform::Hwnd h) override { return base.Icon(h); }
    bool ShowsIcons() override { return true; }  // recorded as a screen would show them
    bool WindowRect(platform::Hwnd h, platform::Rect* r) override { return base.WindowRect(h, r); }
    void Touch(platform::Hwnd h) override {
        ++touches;
        base.Touch(h);
    }
    platform::Hwnd WindowFromPoint(int, int) override { return at_point; }
    void SetFocus(platform::Hwnd h) override { base.SetFocus(h); }
    platform::Hwnd Focus() override { return base.Focus(); }
    void SetArrowCursor(platform::Hwnd h) override { base.SetArrowCursor(h); }
    int ShowCursor(bool show) override { return base.ShowCursor(show); }
    int MessageBox(platform::Hwnd, const char* text, const char* title, int type) override {
        boxes.push_back({title ? title : "", text ? text : "", type});
        return platform::IDOK;
    }
    void LogText(platform::Hwnd h, const char* t, int priority) override {
        logged.push_back({h, priority, t ? t : ""});
        base.LogText(h, t, priority);
    }
    void ScreenSize(int* w, int* h) override { base.ScreenSize(w, h); }
    int CaptionHeight() override { return base.CaptionHeight(); }
};

// Makes the loop (no display) and, once per process, a private DDE
// namespace and the three instances; then a fresh main window (with its
// error window) in a fresh working directory for every test.
class ShellTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Lines of a window.
    std::vector<std::string> Lines(platform::Hwnd h);
    // Writes config.neb in the working directory.
    void Config(const std::string& text);

    RecordingWindows windows;
    TempDir dir;
};
