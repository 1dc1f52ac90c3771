// Start-up: one instance per DDE namespace, the display settings, the two
// windows, the three DDE instances, the initialisation command and the loop.
#include "shell/shell.h"

#include "config/config_reader.h"
#include "link/serial_driver.h"
#include "platform/serial/comm.h"
#include "status/status_file.h"
#include "platform/window/window.h"
#include "shell/dde_bridge.h"
#include "core/log_print.h"
#include "core/main_window.h"
#include "core/shared_buffers.h"
#include "shell/service_notify.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

using namespace zarn::config;
using namespace zarn::core;
using namespace zarn::status;
using namespace zarn::link;

using namespace platform;

namespace zarn::shell {

uint16_t DrvVisibile = 0;
uint16_t DrvPrimoPiano = 0;
uint16_t DrvTimeout = 5000;

static constexpr uint16_t kMinTimeoutMs = 5000;
static constexpr int16_t kMaxTimeoutSeconds = 65;

uint16_t DrvTimeoutFromSeconds(int16_t seconds) {
    if (seconds < 0) return kMinTimeoutMs;
    if (seconds > kMaxTimeoutSeconds) seconds = kMaxTimeoutSeconds;
    uint32_t t = uint32_t(seconds) * 1000;
    return t > kMinTimeoutMs ? uint16_t(t) : kMinTimeoutMs;
}

Rect MainWindowRect(int w, int h, int c) {
    int left = w - (6 * w) / 8;
    int top = h - h / 4 - c;
    // Placed at (left, top), right - left + 1 wide, bottom - top + 1 high.
    return Rect{left, top, left + (w - left + 1), top + (h - top + 1)};
}

void ReadDisplaySettings() {
    DrvVisibile = uint16_t(ConfigNumber(GestSetupNeb("VISIBILE", ValoreConfigNeb)));
    DrvPrimoPiano = uint16_t(ConfigNumber(GestSetupNeb("PRIMOPIANO", ValoreConfigNeb)));
    DrvTimeout = DrvTimeoutFromSeconds(ConfigNumber(GestSetupNeb("TIMEOUTDDE", ValoreConfigNeb)));
}

enum class Instance { First, Second, Refused };

// One driver per DDE namespace: an exclusive lock on zarndrv.lock there,
// held until the process ends; the holder writes its pid into the file so
// that a second driver can say who runs. Second when another driver holds
// it. A namespace that cannot be used is said why here and left to
// DdeInitialize to refuse. The lock file is the file itself: a link in its
// place is not followed (it could create or lock any file of the user's)
// and a FIFO, directory or device there stops the start-up, with why.
static Instance FirstInstance(std::string* why) {
    char dir[4096];
    char problem[4200];
    if (DdeCheckNamespace(dir, sizeof dir, problem, sizeof problem) != DMLERR_NO_ERROR) {
        std::fprintf(stderr, "zarndrv: %s\n", *problem ? problem : "the DDE namespace cannot be used");
        return Instance::First;
    }
    std::string path = std::string(dir) + "/zarndrv.lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat st;
    if (fd < 0 && errno == ELOOP) {
        *why = "the lock file " + path + " is a symbolic link";
        return Instance::Refused;
    }
    if (fd < 0 && errno != EISDIR && errno != ENXIO) return Instance::First;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        *why = "the lock file " + path + " is not a regular file";
        return Instance::Refused;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char pid[24] = {};
        ssize_t n = pread(fd, pid, sizeof pid - 1, 0);
        close(fd);
        pid[n > 0 ? n : 0] = 0;
        pid[std::strcspn(pid, "\n")] = 0;
        std::fprintf(stderr, "zarndrv: a driver already runs in the DDE namespace %s (pid %s)\n", dir,
                     *pid ? pid : "unknown");
        return Instance::Second;
    }
    char pid[24];
    int n = std::snprintf(pid, sizeof pid, "%ld\n", long(getpid()));
    // Without the pid the lock still holds; a second driver then says "unknown".
    bool written = ftruncate(fd, 0) == 0 && pwrite(fd, pid, size_t(n), 0) == n;
    (void)written;
    return Instance::First;  // fd stays open: the lock lasts as long as the process
}

// The start-up stops on a driver file that must not be used as it is.
static int StartRefused(const std::string& why) {
    std::fprintf(stderr, "zarndrv: cannot start: %s; remove it and start again\n", why.c_str());
    return 1;
}

static void ZeroSharedBuffers() {
    buffer_print_error.fill(0);
    buffer_print_message.fill(0);
    buffer_mess_aux.fill(0);
    buffer_mess_seriale.fill(0);
    szMessaggioFromVud.fill(0);
    szMessaggioFromZarnplus.fill(0);
    szBufferMess.fill(0);
    szMessaggioFromDebugger.fill(0);
}

bool CreateMainWindow() {
    WindowSystem& ws = Windows();
    int w = 0, h = 0;
    ws.ScreenSize(&w, &h);
    ListWindowSpec layout;
    layout.title = szAppName;
    layout.rect = MainWindowRect(w, h, ws.CaptionHeight());
    layout.log_to_stdout = true;
    hwndMain = CreateWindowProc(WNDPROC);
    if (!ws.Create(hwndMain, layout)) {
        DestroyWindowProc(hwndMain);
        hwndMain = 0;
        return false;
    }
    ws.SetIcon(hwndMain, Icon0);
    SendMessage(hwndMain, WM_CREATE, 0, nullptr);
    ws.Show(hwndMain, DrvVisibile ? SW_SHOWNORMAL : SW_SHOWMINIMIZED);
    ws.Update(hwndMain);
    return true;
}

// A DDE instance could not be opened: the box, and the program ends once
// it has been read.
static int InstanceFailed(const char* text, int type) {
    Windows().MessageBox(hwndMain, text, szAppName, type);
    Windows().Destroy(hwndMain);
    Windows().AwaitBoxes();
    return 1;
}

int WINMAIN() {
    std::string why;
    Instance instance = FirstInstance(&why);
    if (instance == Instance::Second) return 0;
    if (instance == Instance::Refused) return StartRefused(why);
    if (*StatusFileProblem()) return StartRefused(StatusFileProblem());
    // SIGTERM and SIGINT: the window's close command. The request is read
    // only while the loop dispatches, when the main window exists.
    OnTerminateSignal([] { PostMessage(hwndMain, WM_CLOSE, 0, nullptr); });
    // SIGHUP: the serial line is closed and opened again (a replugged
    // adapter, a device the operator reset, an edited COM, COM1 or COM2),
    // the driver goes on.
    OnHangupSignal([] { zarn::link::reload_ser(); });
    ServiceNotifyInit();
    WindowSystemInit();
    ReadDisplaySettings();
    ZeroSharedBuffers();
    if (!CreateMainWindow()) {
        std::fprintf(stderr, "zarndrv: cannot create the main window\n");
        return 1;
    }
    ConnectPlatformLog();
    SetNumberedMessagesSwitch(&ConfigRec.Verboso);

    if (DdeInitialize(&idInst, DDECALLBACK, kServerOptions, 0) != DMLERR_NO_ERROR)
        return InstanceFailed("Could not initialize server!", MB_OK);
    if (DdeInitialize(&idInstReceive, DDECALLBACKRECEIVE, kClientOptions, 0) != DMLERR_NO_ERROR)
        return InstanceFailed("Could not initialize client!", MB_ICONEXCLAMATION);
    if (DdeInitialize(&idInstDebug, DDECALLBACKDEBUGGER, kClientOptions, 0) != DMLERR_NO_ERROR)
        return InstanceFailed("Could not initialize client side of debugger connection!", MB_ICONEXCLAMATION);

    SendCommand(CmdInit, nullptr);

    int code = LoopRun();
    DdeUninitialize(idInst);
    DdeUninitialize(idInstReceive);
    DdeUninitialize(idInstDebug);
    // A box does not wait for its click: the one that says why the start
    // failed is waited for here, with the line and DDE already closed.
    if (InitFailed) Windows().AwaitBoxes();
    return InitFailed ? (InitConfigFault ? kExitConfiguration : 1) : code;
}

}  // namespace zarn::shell
