// The main window's event handler: the internal commands, the 50 ms tick,
// the verbosity keys and the shutdown.
#include "shell/shell.h"

#include "config/config_reader.h"
#include "link/link_frame.h"
#include "link/serial_driver.h"
#include "platform/serial/comm.h"
#include "platform/serial/comm_remote_url.h"
#include "platform/window/window.h"
#include "session/session.h"
#include "shell/dde_bridge.h"
#include "shell/error_window.h"
#include "shell/log_window.h"
#include "shell/service_notify.h"
#include "terminal/params.h"
#include "core/log_print.h"
#include "core/log_repeat.h"
#include "core/main_window.h"
#include "core/shared_buffers.h"
#include "core/string_table.h"
#include "terminal/object_file.h"
#include "util/byte_text.h"
#include "util/strings.h"
#include "util/write_ahead_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>



namespace zarn::shell {

std::array<char, 16> szServiceReceive{};
std::array<char, 80> szServiceDebug{};
std::array<char, 9> szServiceDebugName{};
uint16_t Num_Secondi = 0;

uint16_t nummess = 0;
uint16_t TimerTimeoutDDE = 0;
uint16_t NumProveAdvise = 0;
uint16_t TimerTimeoutModem = 0;
bool InitFailed = false;
bool InitConfigFault = false;

static constexpr int kTimerId = 1;
static constexpr int kTickMs = 50;
static constexpr int kOffers = 5;  // the first offer and four re-offers
static const char kInitErrorTitle[] = "ZARNDRV INIT ERROR!";

void DebuggerServiceName(const char* command_line, char* out) {
    // The program is the first word; a path may use either separator.
    const char* start = command_line;
    const char* end = start;
    while (*end && !util::IsBlank((unsigned char)*end)) ++end;
    if (end - start >= 2 && start[1] == ':') start += 2;  // drive letter
    for (const char* p = start; p < end; ++p)
        if (*p == '\\' || *p == '/') start = p + 1;
    const char* dot = nullptr;
    for (const char* p = start; p < end; ++p)
        if (*p == '.') dot = p;
    if (dot) end = dot;
    int n = 0;
    for (const char* p = start; p < end && n < 8; ++p) out[n++] = *p;
    out[n] = 0;
    util::ToLower(out);
}

void ArmDdeWatchdog() {
    NumProveAdvise = 0;
    TimerTimeoutDDE = uint16_t(DrvTimeout / kTickMs);
    core::ArmTick();
}

// The reply watchdog ran out: offer the message again, or give up with a
// line in the error window after the fifth wait.
static void DdeWatchdogExpired() {
    ++NumProveAdvise;
    if (NumProveAdvise < kOffers) {
        TimerTimeoutDDE = uint16_t(DrvTimeout / kTickMs);
        PostAdvise(szItem);
        HandleDdeError(idInst);
        return;
    }
    NumProveAdvise = 0;
    std::snprintf(core::buffer_mess_aux.data(), core::buffer_mess_aux.size(), "%s", core::Messaggio(0));
    AppendDateTimeNow(core::buffer_mess_aux.data(), core::buffer_mess_aux.size());
    PreviousMessageWasError = 1;
    AppendErrorLine(core::buffer_mess_aux.data(), LOG_ERR);
}

// The modem watchdog ran out: hang the modem up. Nothing arms it: the
// network controller's "Setup:ON LINE" and "Setup:OFF LINE" reports never
// reach command 2 (the session consumes every controller message), and a
// watchdog that hung up a working line on a guess would do harm. The
// countdown is still served, so arming it later is one assignment.
static void ModemWatchdogExpired() {
    platform::Windows().MessageBox(core::hwndMain, "Timeout modem!", szAppName, platform::MB_ICONEXCLAMATION);
    platform::FlushComm(link::idComDev, 1);
    link::RxResetBuffer();
    session::TxZARN(-1, "ATH1");
}

// The line idle this long after a request that changed files: a
// checkpoint, so the log is empty while nothing happens.
static constexpr int kIdleCheckpointTicks = 1000 / kTickMs;
static uint16_t TimerCheckpoint = 0;

static void IdleCheckpoint() {
    if (util::LogEntriesSinceCheckpoint() > 0 && !util::CheckpointLog())
        core::LogLine(LOG_ERR, "Registro delle modifiche: sincronizzazione fallita");
}

void TimerTick() {
    link::RxCharTimeoutTick();
    if (TimerCheckpoint != 0 && --TimerCheckpoint == 0) IdleCheckpoint();
    if (TimerTimeoutModem != 0 && --TimerTimeoutModem == 0) ModemWatchdogExpired();
    if (TimerTimeoutDDE != 0 && --TimerTimeoutDDE == 0) DdeWatchdogExpired();
    if (TimerIcona != 0 && --TimerIcona == 0) IdleIcon();
    // Nothing left to count down: the tick stops until something is armed.
    if (link::TimerTimeoutCharOn == 0 && TimerTimeoutModem == 0 && TimerTimeoutDDE == 0 && TimerIcona == 0 &&
        TimerCheckpoint == 0)
        platform::KillTimer(core::hwndMain, kTimerId);
}

// Starts the tick unless it runs; its phase is kept while it runs.
static void StartTick() {
    if (platform::IsWindowProc(core::hwndMain) && !platform::IsTimerSet(core::hwndMain, kTimerId)) platform::SetTimer(core::hwndMain, kTimerId, kTickMs);
}

void FrameReceived(const char* T) {
    if (!T || !T[0]) return;
    ++nummess;
    std::snprintf(core::buffer_mess_aux.data(), core::buffer_mess_aux.size(), core::Messaggio(37), unsigned(nummess),
                  int((signed char)T[0]) - '0', T);
    core::LogLine(LOG_INFO, core::buffer_mess_aux.data());

    int16_t nt = 0;
    session::RxZARN(&nt, terminal::param);
    if (util::LogEntriesSinceCheckpoint() > 0) {
        TimerCheckpoint = kIdleCheckpointTicks;
        core::ArmTick();
    }
    if (terminal::param[0][0] == 0) return;

    // '0' + terminal, then each parameter after its 0x01; cut to the buffer.
    auto& out = core::szMessaggioFromVud;
    size_t len = 0;
    out[len++] = char('0' + nt);
    for (const terminal::TipoParam& p : terminal::param) {
        if (len < out.size() - 1) out[len++] = 0x01;
        for (const char* s = p.data(); *s && len < out.size() - 1; ++s) out[len++] = *s;
    }
    out[len] = 0;

    ArmDdeWatchdog();

    if (std::strcmp(terminal::param[0].data(), "Y.") == 0) {
        if (IsRunningDebugger() || StartDebugger(szServiceDebug.data()) >= 32) {
            PostAdvise(szItemDebug);
        } else {
            std::snprintf(out.data(), out.size(),
                          "Debugging Tolvo: can' t start the debugger %s. Try manually and restart the Tolvo!",
                          szServiceDebug.data());
            platform::Windows().MessageBox(core::hwndMain, out.data(), szAppName, platform::MB_ICONEXCLAMATION);
            out[0] = 0;
        }
        return;
    }
    PostAdvise(szItem);
    HandleDdeError(idInst);
}

// A failed initialisation: the box, then the ordinary shutdown.
static void InitError(const char* text, bool config_fault) {
    InitFailed = true;
    InitConfigFault = config_fault;
    platform::Windows().MessageBox(core::hwndMain, text, kInitErrorTitle, platform::MB_ICONEXCLAMATION);
    platform::PostMessage(core::hwndMain, platform::WM_CLOSE, 0, nullptr);
}

// What OpenZARN refused that no restart mends: config.neb missing, a COM
// value refused, no program file of a group, a malformed line name. A
// device that did not open may come (a USB adapter plugged in).
static bool OpenFailureIsConfiguration(int r) {
    if (r == -5 || r == -3 || r == -2) return true;
    if (r != -4) return false;
    char path[151];
    link::SerialDevicePath(link::SerialParams.com, path, sizeof path);
    return platform::LineNameFault(path) != nullptr;
}

// A config.neb that is there but cannot be read would look like one with no
// keys: the start-up that then fails says why first.
static void SayWhenConfigUnreadable() {
    FILE* f = std::fopen("config.neb", "rb");
    if (f) {
        std::fclose(f);
    } else if (errno != ENOENT) {
        core::LogNow(LOG_ERR, "config.neb: %s (il driver la legge con il proprio utente)", std::strerror(errno));
    }
}

void InitCommand() {
    SayWhenConfigUnreadable();
    config::GestSetupNeb("ZARNUSER", config::ValoreConfigNeb);
    size_t n = std::strlen(config::ValoreConfigNeb.data());
    if (n > szServiceReceive.size() - 1) {
        InitError("Too many chars in ZARNUSER clause: max 15!", true);
        return;
    }
    std::snprintf(szServiceReceive.data(), szServiceReceive.size(), "%s",
                  n ? config::ValoreConfigNeb.data() : "zarnuser");

    // A cut command line would start another program: refuse it instead.
    config::GestSetupNeb("DEBUGGER", config::ValoreConfigNeb);
    n = std::strlen(config::ValoreConfigNeb.data());
    if (n > szServiceDebug.size() - 1) {
        InitError("Too many chars in DEBUGGER clause: max 79!", true);
        return;
    }
    std::snprintf(szServiceDebug.data(), szServiceDebug.size(), "%s", n ? config::ValoreConfigNeb.data() : "vud3d");
    DebuggerServiceName(szServiceDebug.data(), szServiceDebugName.data());

    RegisterDdeServer();

    for (int s = 31; s <= 34; ++s) core::LogLine(LOG_NOTICE, core::Messaggio(s));

    config::GestSetupNeb("V", config::ValoreConfigNeb);
    if (config::ValoreConfigNeb[0]) core::ZarnVerbose = config::ConfigNumber(config::ValoreConfigNeb.data());

    char name[] = "CONFIG.NEB";
    int r = session::OpenZARN(name);
    if (r < 0) {
        core::szMessaggioFromDebugger[0] = 0;
        if (r >= -4) {
            core::Messaggio(41 - r);  // 42..45 for -1..-4
            std::snprintf(core::szMessaggioFromDebugger.data(), core::szMessaggioFromDebugger.size(), "%s",
                          core::szBufferMess.data());
        }
        std::snprintf(core::szMessaggioFromZarnplus.data(), core::szMessaggioFromZarnplus.size(), "%s: %s", core::Messaggio(41),
                      core::szMessaggioFromDebugger.data());
        InitError(core::szMessaggioFromZarnplus.data(), OpenFailureIsConfiguration(r));
        return;
    }

    nummess = 0;
    config::GestSetupNeb("ONLINE", config::ValoreConfigNeb);
    Num_Secondi = uint16_t(config::ConfigNumber(config::ValoreConfigNeb.data()));

    core::LogLine(LOG_NOTICE, core::Messaggio(35));
    ServiceNotify("READY=1");  // the line is open: a service manager may start what needs the driver

    link::RxResetBuffer();
    platform::SetCommEventMask(link::idComDev, platform::EV_RXCHAR | platform::EV_ERR);
    platform::EnableCommNotification(link::idComDev, core::hwndMain, -1, -1);
}

static void VerbosityKey(long key) {
    if (key < '0' || key > '5') return;
    core::ZarnVerbose = int(key - '0');
    std::snprintf(core::buffer_print_error.data(), core::buffer_print_error.size(), core::Messaggio(40), core::ZarnVerbose);
    core::LogLine(LOG_NOTICE, core::buffer_print_error.data());
}

static void MainWindowCreated(platform::Hwnd hwnd) {
    link::RxInitState();
    core::SetTickArmer(StartTick);
    nMessaggiVisualizzati = 0;
    for (terminal::TipoParam& p : terminal::param) p.fill(0);
    platform::Rect r{};
    platform::Windows().WindowRect(hwnd, &r);
    CreateErrorWindow(r);
}

static void Shutdown(platform::Hwnd hwnd) {
    // The goodbye waits on DDE with the loop running: a second close request
    // (a repeated signal) may arrive meanwhile and must not close twice.
    static bool closing = false;
    if (closing) return;
    closing = true;
    ServiceNotify("STOPPING=1");
    platform::KillTimer(hwnd, kTimerId);
    core::TheLogRepeats().Report();  // repeats still counted are told before the end
    // The shared buffers live for the whole run: later steps may still log.
    UnregisterDdeServer();
    link::close_ser();
    SayGoodbye();
    platform::SendMessage(core::hwndStatus, platform::WM_USER, core::CmdCloseErrorWindow, nullptr);
    platform::Windows().Destroy(hwnd);
}

// A text from the exchange names its addressee by its first byte, '0' +
// the number: a terminal (0 to 79) or the network controller ('/', -1).
// Any other byte would go out as a stray byte on the line (0x15 as a bare
// NAK): the text is refused with a log line instead.
static void SendFromExchange(const char* text, int (*send)(int, const char*)) {
    if (!text || !text[0]) return;
    int n = int((signed char)text[0]) - '0';
    if (n < -1 || n > terminal::MaxTerminals - 1) {
        std::string first = util::ShownBytes(text, 1);
        core::LogNow(LOG_ERR, "Testo dal DDE rifiutato: il primo byte %s non e' un numero di terminale (0-%d, '/' il "
               "controllore di rete), non inviato",
               first.c_str(), terminal::MaxTerminals - 1);
        return;
    }
    send(n, text + 1);
}

static long Command(long code, const char* text) {
    switch (code) {
    case core::CmdLogText: LogText(text); break;
    case core::CmdFrameReceived: FrameReceived(text); break;
    case core::CmdSendToTerminal: SendFromExchange(text, session::TxZARN); break;
    case core::CmdAddLine: AddLine(text); break;
    case core::CmdPrintLine: core::SendCommand(core::CmdAddLine, text); break;
    case core::CmdTxFollows: IsTxMessage = 1; break;
    case core::CmdInit: InitCommand(); break;
    case core::CmdSendCmdToTerminal: SendFromExchange(text, session::TxZARN_CMD); break;
    case core::CmdConnectUser: ConnectUser(); break;
    case core::CmdConnectDebugger: ConnectDebugger(); break;
    // Every other code is ignored.
    default: break;
    }
    return 0;
}

long WNDPROC(platform::Hwnd hwnd, int msg, long wparam, const char* lparam) {
    platform::WindowSystem& ws = platform::Windows();
    switch (msg) {
    case platform::WM_CREATE: MainWindowCreated(hwnd); return 0;
    case platform::WM_DESTROY: platform::PostQuitMessage(0); return 0;
    case platform::WM_CLOSE: Shutdown(hwnd); return 0;
    case platform::WM_TIMER: TimerTick(); return 0;
    case platform::WM_KEYDOWN: VerbosityKey(wparam); return 0;
    case platform::WM_USER: return Command(wparam, lparam);
    case platform::WM_LBUTTONDBLCLK: ws.SetFocus(core::hwndStatus); return 0;
    case platform::WM_MOUSEMOVE: ws.SetArrowCursor(hwnd); return 0;
    case platform::WM_SETFOCUS: ws.ShowCursor(true); return 0;
    case platform::WM_KILLFOCUS: ws.ShowCursor(false); return 0;
    // Asked as each line is added: the line keeps that colour, so sent lines
    // stay red among the received ones.
    case platform::WM_CTLCOLOR: return long(IsTxMessage == 1 ? platform::Rgb(255, 0, 0) : platform::Rgb(0, 0, 0));
    case platform::WM_COMMNOTIFY: link::RxCommNotify(wparam, platform::CommNotifyFlags(lparam)); return 0;
    default: return 0;
    }
}

}  // namespace zarn::shell
