// The event loop on Qt: QCoreApplication (or QApplication with a display),
// posted work as events in posting order, QSocketNotifier for descriptor
// watches; timers are the loop's own (loop_timers.cpp).
#include "platform/loop/loop.h"
#include "platform/loop/loop_qt_app.h"
#include "platform/loop/loop_timers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

namespace platform {
namespace {

QCoreApplication* app = nullptr;
bool has_gui = false;
bool quit_requested = false;
int quit_code = 0;

// Posted work runs through one receiver so that Qt keeps posting order.
const QEvent::Type kRunEvent = QEvent::Type(QEvent::User + 1);

struct RunEvent : QEvent {
    explicit RunEvent(std::function<void()> f) : QEvent(kRunEvent), fn(std::move(f)) {}
    std::function<void()> fn;
};

struct Runner : QObject {
    bool event(QEvent* e) override {
        if (e->type() != kRunEvent) return QObject::event(e);
        auto fn = std::move(static_cast<RunEvent*>(e)->fn);
        loop_detail::Turn turn;
        if (fn) fn();
        return true;
    }
};
Runner* runner = nullptr;

Runner& TheRunner() {
    if (!runner) runner = new Runner;
    return *runner;
}

std::map<Hwnd, WndProc> windows;
Hwnd next_hwnd = 1;

struct Watch {
    int fd = -1;
    std::function<void()> on_ready;
    std::unique_ptr<QSocketNotifier> notifier;
    bool in_handler = false;
    bool held = false;  // disabled while its handler runs
    bool removed = false;
    bool handler_ends = false;  // the handler ends the watch at hang-up
    int resume = 0;  // the loop timer that re-arms a paused watch
};
std::map<WatchId, std::shared_ptr<Watch>> watches;
WatchId next_watch = 1;

// A descriptor at end of file or hung up stays readable; pause its watch so
// the handler is not called in a busy loop.
constexpr int kPausedWatchMs = 200;

void FireWatch(WatchId id) {
    auto it = watches.find(id);
    if (it == watches.end()) return;
    std::shared_ptr<Watch> w = it->second;
    if (w->in_handler) {
        // Fired again from a nested wait inside the handler: hold the watch
        // until the handler returns (no re-entry, no busy loop meanwhile).
        w->notifier->setEnabled(false);
        w->held = true;
        return;
    }
    w->in_handler = true;
    {
        loop_detail::Turn turn;
        w->on_ready();
    }
    w->in_handler = false;
    if (w->removed) return;
    if (!w->handler_ends && FdHungUp(w->fd)) {
        w->notifier->setEnabled(false);
        w->resume = loop_detail::AddTimer(kPausedWatchMs, 0, [id] {
            auto it = watches.find(id);
            if (it == watches.end() || it->second->removed) return;
            it->second->resume = 0;
            it->second->notifier->setEnabled(true);
        });
    } else if (w->held) {
        w->notifier->setEnabled(true);
    }
    w->held = false;
}

int signal_pipe[2] = {-1, -1};
std::unique_ptr<QSocketNotifier> signal_notifier;
std::function<void()> on_terminate;
std::function<void()> on_hangup;

// The handler only notes which signal came; the loop reads the pipe.
void OnSignal(int sig) {
    char c = char(sig);
    ssize_t n = write(signal_pipe[1], &c, 1);
    (void)n;
}

void WatchSignals() {
    if (signal_pipe[0] >= 0) return;
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    signal_notifier = std::make_unique<QSocketNotifier>(signal_pipe[0], QSocketNotifier::Read);
    QObject::connect(signal_notifier.get(), &QSocketNotifier::activated, [] {
        loop_detail::Turn turn;
        char buf[16];
        ssize_t n;
        bool terminate = false, hangup = false;
        while ((n = read(signal_pipe[0], buf, sizeof buf)) > 0)
            for (ssize_t i = 0; i < n; ++i) (buf[i] == SIGHUP ? hangup : terminate) = true;
        if (hangup && on_hangup) on_hangup();
        if (terminate && on_terminate) on_terminate();
    });
}

void CatchSignal(int sig) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

}  // namespace

void LoopInitApplication(int& argc, char** argv, bool gui, MakeApplication make) {
    if (app) return;
    app = make(argc, argv);
    has_gui = gui;
    quit_requested = false;
}

void LoopInit(int& argc, char** argv) {
    LoopInitApplication(argc, argv, false, [](int& c, char** v) { return new QCoreApplication(c, v); });
}

bool LoopHasGui() { return has_gui; }

int LoopRun() {
    if (quit_requested) return quit_code;
    int code = app->exec();
    return quit_requested ? quit_code : code;
}

void PostQuitMessage(int code) {
    quit_requested = true;
    quit_code = code;
    if (app) app->exit(code);
}

bool LoopQuitRequested() { return quit_requested; }

Hwnd CreateWindowProc(WndProc proc) {
    Hwnd h = next_hwnd++;
    windows[h] = proc;
    return h;
}

void DestroyWindowProc(Hwnd hwnd) {
    windows.erase(hwnd);
    loop_detail::DropWindowTimers(hwnd);
}

bool IsWindowProc(Hwnd hwnd) { return windows.count(hwnd) != 0; }

long SendMessage(Hwnd hwnd, int msg, long wparam, const char* lparam) {
    auto it = windows.find(hwnd);
    if (it == windows.end()) return 0;
    return it->second(hwnd, msg, wparam, lparam);
}

void PostMessage(Hwnd hwnd, int msg, long wparam, const char* lparam) {
    bool has_text = lparam != nullptr;
    std::string text = has_text ? std::string(lparam) : std::string();
    LoopPost([=] { SendMessage(hwnd, msg, wparam, has_text ? text.c_str() : nullptr); });
}

void LoopPost(std::function<void()> fn) {
    QCoreApplication::postEvent(&TheRunner(), new RunEvent(std::move(fn)));
}

bool FdHungUp(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

WatchId WatchFd(int fd, std::function<void()> on_ready, WatchEnd end) {
    WatchId id = next_watch++;
    auto w = std::make_shared<Watch>();
    w->fd = fd;
    w->handler_ends = end == WatchEnd::HandlerEnds;
    w->on_ready = std::move(on_ready);
    w->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(w->notifier.get(), &QSocketNotifier::activated, [id] { FireWatch(id); });
    watches[id] = w;
    return id;
}

void UnwatchFd(WatchId id) {
    auto it = watches.find(id);
    if (it == watches.end()) return;
    it->second->removed = true;
    it->second->notifier->setEnabled(false);
    if (it->second->resume) loop_detail::RemoveTimer(it->second->resume);
    watches.erase(it);  // a running handler keeps its Watch alive
}

constexpr int64_t kDrivenRecheckMs = 5;

bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
    const int64_t deadline = LoopUpdateTime() + timeout_ms;  // measured from now, not from the turn's start
    const bool driven = &TheLoopClock() != &RealLoopClock();
    QElapsedTimer real;  // the guard on a driven clock
    real.start();
    QTimer wake;  // makes the blocking dispatch return at the deadline
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    while (!done()) {
        if (quit_requested) return false;
        int64_t left = -1;  // -1: no wake-up of our own
        if (timeout_ms >= 0) {
            left = deadline - LoopNowMs();
            // A driven deadline passes only as the clock is moved on; the
            // guard is real time.
            if (driven && left > 0) left = timeout_ms - real.elapsed();
            if (left <= 0) return done();
        }
        // On a driven clock no tick wakes the loop, and what done() looks at
        // may change without an event for it (a child's output read by
        // another thread): look again soon.
        if (driven) left = left < 0 ? kDrivenRecheckMs : std::min(left, kDrivenRecheckMs);
        // Re-armed each round: a timer may fire a little early.
        if (left >= 0) wake.start(int(left));
        loop_detail::NestedDispatch nested;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void OnTerminateSignal(std::function<void()> fn) {
    on_terminate = std::move(fn);
    WatchSignals();
    CatchSignal(SIGTERM);
    CatchSignal(SIGINT);
}

void OnHangupSignal(std::function<void()> fn) {
    on_hangup = std::move(fn);
    WatchSignals();
    CatchSignal(SIGHUP);
}

}  // namespace platform
