// The event loop on Qt: QCoreApplication (or QApplication with a display),
// posted work as events in posting order, QTimer for ticks and
// QSocketNotifier for descriptor watches.
#include "platform/loop/loop.h"
#include "platform/loop/loop_qt_app.h"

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

// A timer may be dropped from inside its own timeout: stop it now, delete later.
struct TimerDrop {
    void operator()(QTimer* t) const {
        t->stop();
        t->deleteLater();
    }
};
using TimerPtr = std::unique_ptr<QTimer, TimerDrop>;

std::map<std::pair<Hwnd, int>, TimerPtr> timers;
std::map<int, TimerPtr> once_timers;
int next_once = 1;

struct Watch {
    int fd = -1;
    std::function<void()> on_ready;
    std::unique_ptr<QSocketNotifier> notifier;
    bool in_handler = false;
    bool held = false;  // disabled while its handler runs
    bool removed = false;
    QTimer resume;  // re-arms a paused watch
};
std::map<WatchId, std::shared_ptr<Watch>> watches;
WatchId next_watch = 1;

// A descriptor at end of file or hung up stays readable; pause its watch so
// the handler is not called in a busy loop.
constexpr int kPausedWatchMs = 200;

bool IsHungUp(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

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
    w->on_ready();
    w->in_handler = false;
    if (w->removed) return;
    if (IsHungUp(w->fd)) {
        w->notifier->setEnabled(false);
        w->resume.start(kPausedWatchMs);
    } else if (w->held) {
        w->notifier->setEnabled(true);
    }
    w->held = false;
}

int signal_pipe[2] = {-1, -1};
std::unique_ptr<QSocketNotifier> signal_notifier;
std::function<void()> on_terminate;

void OnSignal(int) {
    char c = 1;
    ssize_t n = write(signal_pipe[1], &c, 1);
    (void)n;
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
    for (auto it = timers.begin(); it != timers.end();)
        it = (it->first.first == hwnd) ? timers.erase(it) : std::next(it);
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

bool SetTimer(Hwnd hwnd, int id, int period_ms) {
    if (!IsWindowProc(hwnd) || period_ms <= 0) return false;
    TimerPtr t(new QTimer);
    t->setTimerType(Qt::PreciseTimer);
    QObject::connect(t.get(), &QTimer::timeout, [hwnd, id] { SendMessage(hwnd, WM_TIMER, id, nullptr); });
    t->start(period_ms);
    timers[{hwnd, id}] = std::move(t);
    return true;
}

void KillTimer(Hwnd hwnd, int id) { timers.erase({hwnd, id}); }

void LoopPost(std::function<void()> fn) {
    QCoreApplication::postEvent(&TheRunner(), new RunEvent(std::move(fn)));
}

int LoopAfter(int delay_ms, std::function<void()> fn) {
    int id = next_once++;
    TimerPtr t(new QTimer);
    t->setSingleShot(true);
    QObject::connect(t.get(), &QTimer::timeout, [id, fn] {
        // Drop the timer before calling, so fn may schedule again.
        if (once_timers.erase(id) == 0) return;
        fn();
    });
    t->start(delay_ms < 0 ? 0 : delay_ms);
    once_timers[id] = std::move(t);
    return id;
}

void CancelOnce(int id) { once_timers.erase(id); }

WatchId WatchFd(int fd, std::function<void()> on_ready) {
    WatchId id = next_watch++;
    auto w = std::make_shared<Watch>();
    w->fd = fd;
    w->on_ready = std::move(on_ready);
    w->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(w->notifier.get(), &QSocketNotifier::activated, [id] { FireWatch(id); });
    w->resume.setSingleShot(true);
    QObject::connect(&w->resume, &QTimer::timeout, [id] {
        auto it = watches.find(id);
        if (it != watches.end() && !it->second->removed) it->second->notifier->setEnabled(true);
    });
    watches[id] = w;
    return id;
}

void UnwatchFd(WatchId id) {
    auto it = watches.find(id);
    if (it == watches.end()) return;
    it->second->removed = true;
    it->second->notifier->setEnabled(false);
    it->second->resume.stop();
    watches.erase(it);  // a running handler keeps its Watch alive
}

bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer elapsed;
    elapsed.start();
    QTimer wake;  // makes the blocking dispatch return at the deadline
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    while (!done()) {
        if (quit_requested) return false;
        if (timeout_ms >= 0) {
            qint64 left = timeout_ms - elapsed.elapsed();
            if (left <= 0) return done();
            // Re-armed each round: a timer may fire a little early.
            wake.start(int(left));
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void OnTerminateSignal(std::function<void()> fn) {
    on_terminate = std::move(fn);
    if (signal_pipe[0] < 0) {
        if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
        signal_notifier = std::make_unique<QSocketNotifier>(signal_pipe[0], QSocketNotifier::Read);
        QObject::connect(signal_notifier.get(), &QSocketNotifier::activated, [] {
            char buf[16];
            while (read(signal_pipe[0], buf, sizeof buf) > 0) {
            }
            if (on_terminate) on_terminate();
        });
        struct sigaction sa {};
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
    }
}

}  // namespace platform
