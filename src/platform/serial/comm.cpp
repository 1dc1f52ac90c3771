// The comm operations on a small table of open ports. Each port remembers
// its device path and settings so that a device that goes away (a USB
// adapter unplugged) can be reopened as it was.
#include "platform/serial/comm.h"

#include "platform/serial/comm_log.h"
#include "platform/serial/comm_remote.h"
#include "platform/serial/comm_remote_url.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace platform {
namespace {

struct Port {
    bool used = false;
    CommLine* line = nullptr;
    int h = -1;                  // the line's handle; -1 while the device is gone
    std::array<char, 256> path{};
    DCB dcb{};
    bool has_dcb = false;
    unsigned mask = 0;           // events to record
    unsigned events = 0;         // recorded events
    unsigned errors = 0;         // error word
    Hwnd hwnd = 0;               // notified window
    WatchId watch = 0;
    bool gone = false;
    int reopen = 0;              // LoopAfter id of the next reopen attempt
    DeviceIdentity identity;     // the device first opened; only it is reopened
    bool identity_known = true;  // false after a new path: its first open tells
    bool other_logged = false;   // another device under the path was reported
    unsigned long reads = 0;     // ReadComm calls, to tell whether a notice was read
};

CommIntervals intervals;

constexpr int kMaxPorts = 4;
std::array<Port, kMaxPorts> ports;
CommLine* current_line = nullptr;
std::array<char, 160> last_error{};

CommLine& LineFor(const char* path) {
    if (current_line) return *current_line;
    return IsRemotePath(path) ? RemoteCommLine() : TermiosCommLine();
}

// A port whose device is gone is still found, so code that needs the handle must check gone or h
// itself.
Port* Find(int id) {
    if (id < 0 || id >= kMaxPorts || !ports[size_t(id)].used) return nullptr;
    return &ports[size_t(id)];
}

std::array<char, 401> log_text{};

CommLogHook log_hook = nullptr;

void LogLine(int priority) {
    if (log_hook) log_hook(priority, log_text.data());
}

void OnReadable(int id);

void LogFlowDropped(const Port& p) {
    std::snprintf(log_text.data(), log_text.size(),
                  "Porta seriale %s: CTS non attivo, trasmissione senza controllo di flusso\n", p.path.data());
    LogLine(LOG_WARNING);
}

// Settings just applied: a line without CTS could never send under flow control.
void CheckCts(Port& p) {
    // The order matters: DropOutputFlowControl changes the line, so it runs only with flow control
    // requested and CTS down. p.dcb must already hold the applied settings.
    if (p.dcb.fRtsflow && p.line->CtsDown(p.h) && p.line->DropOutputFlowControl(p.h)) LogFlowDropped(p);
}

void StartWatch(int id, Port& p) {
    if (p.watch || p.h < 0 || !p.hwnd) return;
    // A read finds a hang-up (OnReadable sees to a notice nobody read).
    p.watch = WatchFd(p.line->PollFd(p.h), [id] { OnReadable(id); }, WatchEnd::HandlerEnds);
}

void StopWatch(Port& p) {
    // Watch ids start at 1, so 0 can mean no watch and a second stop does nothing.
    if (p.watch) UnwatchFd(p.watch);
    p.watch = 0;
}

// Another device under the same path: not ours to talk to, nor to change
// the settings of. Logged once while it stays.
void LogOtherDevice(Port& p, const DeviceIdentity& now) {
    if (p.other_logged) return;
    p.other_logged = true;
    std::snprintf(log_text.data(), log_text.size(),
                  "Porta seriale %s: ora e' un altro dispositivo (%s, era %s), non viene aperto\n", p.path.data(),
                  DescribeDevice(now).c_str(), DescribeDevice(p.identity).c_str());
    LogLine(LOG_ERR);
}

void TryReopen(int id) {
    Port* p = Find(id);
    if (!p || !p->gone) return;
    p->reopen = 0;
    // Who sits at the path is told before it is opened: an open alone
    // raises a device's modem lines.
    DeviceIdentity now;
    int h = -1;
    if (p->identity_known && p->line->IdentifyPath(p->path.data(), &now) && !SameDevice(now, p->identity)) {
        LogOtherDevice(*p, now);
    } else {
        h = p->line->Open(p->path.data());
    }
    if (h >= 0 && !p->identity_known) {
        p->identity = p->line->Identify(h);
        p->identity_known = true;
    } else if (h >= 0) {
        now = p->line->Identify(h);
        if (!SameDevice(now, p->identity)) {  // changed between the look and the open
            p->line->Close(h);
            h = -1;
            LogOtherDevice(*p, now);
        }
    }
    if (h >= 0 && p->has_dcb) {
        int err = 0;
        if (p->line->Apply(h, p->dcb, &err) != 0) {
            p->line->Close(h);
            h = -1;
        }
    }
    if (h < 0) {
        p->reopen = LoopAfter(intervals.reopen_ms, [id] { TryReopen(id); });
        return;
    }
    p->h = h;
    p->gone = false;
    p->other_logged = false;
    p->events = 0;
    p->errors = 0;
    std::snprintf(log_text.data(), log_text.size(), "Porta seriale %s di nuovo disponibile\n", p->path.data());
    LogLine(LOG_WARNING);
    CheckCts(*p);
    StartWatch(id, *p);
}

void LogRetrying(const Port& p) {
    std::snprintf(log_text.data(), log_text.size(),
                  "Porta seriale %s non disponibile: nuovo tentativo ogni %d secondi\n", p.path.data(),
                  intervals.reopen_ms / 1000);
    LogLine(LOG_ERR);
}

// The device went away: say so once, stop watching it (it would only report
// hang-up) and look for it again every few seconds.
void MarkGone(int id, Port& p) {
    if (p.gone) return;
    StopWatch(p);
    if (p.h >= 0) p.line->Close(p.h);
    p.h = -1;
    p.gone = true;
    p.events = 0;
    p.errors = 0;
    if (p.identity.pseudo_terminal) {
        // Its number is free now and goes to the next program that asks:
        // whatever opens under this path later is not our line.
        std::snprintf(log_text.data(), log_text.size(),
                      "Porta seriale %s: pseudo-terminale chiuso, non viene riaperto\n",
                      p.path.data());
        LogLine(LOG_ERR);
        return;
    }
    LogRetrying(p);
    p.reopen = LoopAfter(intervals.reopen_ms, [id] { TryReopen(id); });
}

void OnReadable(int id) {
    Port* p = Find(id);
    if (!p || p->gone || p->h < 0) return;
    p->errors |= p->line->TakeErrors(p->h);
    p->events |= EV_RXCHAR;
    if (p->errors) p->events |= EV_ERR;
    unsigned long reads = p->reads;
    if ((p->events & p->mask) && p->hwnd) SendMessage(p->hwnd, WM_COMMNOTIFY, id, CommNotifyParam(CN_EVENT));
    // Nobody read (no window, the event not asked for): a hung-up device
    // would stay readable and call this in a busy loop.
    p = Find(id);
    if (p && !p->gone && p->h >= 0 && p->reads == reads && FdHungUp(p->line->PollFd(p->h))) MarkGone(id, *p);
}

int ParseUnsigned(const char*& s, uint32_t* value) {
    while (*s == ' ') ++s;
    if (!std::isdigit((unsigned char)*s)) return -1;
    uint64_t v = 0;
    for (; std::isdigit((unsigned char)*s); ++s) {
        v = v * 10 + uint64_t(*s - '0');
        // Checked after each digit, so the 64-bit value cannot overflow: 4294967295 passes,
        // 4294967296 is refused and *value stays untouched.
        if (v > 0xFFFFFFFFu) return -1;
    }
    while (*s == ' ') ++s;
    *value = uint32_t(v);
    return 0;
}

}  // namespace

void SetCommLogHook(CommLogHook hook) { log_hook = hook; }

void CommLog(int priority, const char* text) {
    if (log_hook) log_hook(priority, text);
}

void SetCommLine(CommLine* line) { current_line = line; }

const char* CommLastErrorText() { return last_error.data(); }

int OpenComm(const char* path, unsigned, unsigned) {
    int id = -1;
    for (int i = 0; i < kMaxPorts; ++i) {
        Port& p = ports[size_t(i)];
        if (p.used && std::strcmp(p.path.data(), path) == 0) {
            std::snprintf(last_error.data(), last_error.size(), "%s", std::strerror(EBUSY));
            return IE_OPEN;
        }
        if (!p.used && id < 0) id = i;
    }
    if (id < 0 || std::strlen(path) >= ports[0].path.size()) {
        std::snprintf(last_error.data(), last_error.size(), "%s", std::strerror(id < 0 ? EMFILE : ENAMETOOLONG));
        return IE_BADID;
    }
    // Said as what it is, not as a device path that is not there.
    if (const char* fault = LineNameFault(path)) {
        std::snprintf(last_error.data(), last_error.size(), "malformed line name: %s", fault);
        return IE_BADID;
    }
    CommLine& line = LineFor(path);
    int h = line.Open(path);
    if (h < 0) {
        std::snprintf(last_error.data(), last_error.size(), "%s", std::strerror(-h));
        if (-h == EBUSY) {
            std::string holder = DeviceHolder(path);
            if (!holder.empty())
                std::snprintf(last_error.data(), last_error.size(), "dispositivo gia' in uso da %s", holder.c_str());
        }
        if (-h == ENOENT || -h == ENODEV || -h == ENXIO || -h == ENOTDIR) return IE_BADID;
        if (-h == EBUSY) return IE_OPEN;
        return IE_HARDWARE;
    }
    Port& p = ports[size_t(id)];
    p = Port{};
    p.used = true;
    p.line = &line;
    p.h = h;
    p.identity = line.Identify(h);
    std::snprintf(p.path.data(), p.path.size(), "%s", path);
    last_error[0] = 0;
    return id;
}

// "COM1:9600,n,8,1" gives BaudRate 9600, NOPARITY, ByteSize 8 and ONESTOPBIT. The port number is
// parsed but not stored, so the caller sets dcb->Id. On malformed text dcb is left unchanged.
int BuildCommDCB(const char* settings, DCB* dcb) {
    const char* s = settings;
    if (strncasecmp(s, "COM", 3) != 0) return IE_DEFAULT;
    s += 3;
    uint32_t port = 0, baud = 0, bits = 0, stop = 0;
    if (ParseUnsigned(s, &port) != 0 || *s++ != ':') return IE_DEFAULT;
    if (ParseUnsigned(s, &baud) != 0 || *s++ != ',') return IE_DEFAULT;
    while (*s == ' ') ++s;
    uint8_t parity;
    switch (std::tolower((unsigned char)*s)) {
    case 'n': parity = NOPARITY; break;
    case 'o': parity = ODDPARITY; break;
    case 'e': parity = EVENPARITY; break;
    case 'm': parity = MARKPARITY; break;
    case 's': parity = SPACEPARITY; break;
    default: return IE_DEFAULT;
    }
    ++s;
    while (*s == ' ') ++s;
    if (*s++ != ',') return IE_DEFAULT;
    if (ParseUnsigned(s, &bits) != 0 || *s++ != ',') return IE_DEFAULT;
    if (ParseUnsigned(s, &stop) != 0 || *s != 0) return IE_DEFAULT;
    // Five and six data bits pass here, but SetCommState later answers them with IE_BYTESIZE.
    if (baud == 0 || bits < 5 || bits > 8 || (stop != 1 && stop != 2)) return IE_DEFAULT;
    dcb->BaudRate = baud;
    dcb->Parity = parity;
    dcb->ByteSize = uint8_t(bits);
    dcb->StopBits = stop == 2 ? TWOSTOPBITS : ONESTOPBIT;
    return 0;
}

int SetCommState(const DCB* dcb) {
    Port* p = Find(dcb->Id);
    if (!p) return IE_NOPEN;
    if (dcb->ByteSize != 7 && dcb->ByteSize != 8) return IE_BYTESIZE;
    if (p->gone) return IE_HARDWARE;
    int err = 0;
    int r = p->line->Apply(p->h, *dcb, &err);
    if (r != 0) {
        std::snprintf(last_error.data(), last_error.size(), "%s", std::strerror(err ? err : EINVAL));
        return r;
    }
    // Remembered only after the line accepted them, so a reopen never repeats refused settings.
    p->dcb = *dcb;
    p->has_dcb = true;
    CheckCts(*p);
    return 0;
}

int CloseComm(int id) {
    Port* p = Find(id);
    if (!p) return IE_NOPEN;
    StopWatch(*p);
    // The timer knows only the id; left running, it could act on the next port to take this slot.
    if (p->reopen) CancelOnce(p->reopen);
    if (p->h >= 0) p->line->Close(p->h);
    *p = Port{};
    return 0;
}

namespace {

// Closes the port's device; with a path, the port names that one from now
// on (its identity is taken at its first open), with dcb its settings.
int Reopen(int id, const char* path, const DCB* dcb) {
    Port* p = Find(id);
    if (!p) return IE_NOPEN;
    if (path && std::strlen(path) >= p->path.size()) return IE_BADID;
    StopWatch(*p);
    if (p->reopen) CancelOnce(p->reopen);
    p->reopen = 0;
    if (p->h >= 0) p->line->Close(p->h);
    p->h = -1;
    p->gone = true;
    p->events = 0;
    p->errors = 0;
    std::snprintf(log_text.data(), log_text.size(), "Porta seriale %s chiusa su richiesta (SIGHUP): riapertura\n",
                  p->path.data());
    LogLine(LOG_NOTICE);
    if (path && std::strcmp(path, p->path.data()) != 0) {
        std::snprintf(p->path.data(), p->path.size(), "%s", path);
        p->line = &LineFor(path);
        p->identity = DeviceIdentity{};
        p->identity_known = false;
        p->other_logged = false;
    }
    if (dcb) {
        p->dcb = *dcb;
        p->dcb.Id = id;
        p->has_dcb = true;
    }
    TryReopen(id);
    if (p->gone) LogRetrying(*p);
    return 0;
}

}  // namespace

int ReopenComm(int id) { return Reopen(id, nullptr, nullptr); }

int ReopenComm(int id, const char* path, const DCB& dcb) { return Reopen(id, path, &dcb); }

int WriteComm(int id, const void* buf, int n) {
    Port* p = Find(id);
    if (!p || n < 0) return -1;
    if (p->gone || !p->line->TakesWrites(p->h)) {
        std::snprintf(log_text.data(), log_text.size(), "Porta seriale %s: linea interrotta, %d byte non inviati\n",
                      p->path.data(), n);
        LogLine(LOG_ERR);
        return -1;
    }
    const char* bytes = static_cast<const char*>(buf);
    int done = 0;
    int64_t progress = LoopNowMs();
    while (done < n) {
        int w = p->line->Write(p->h, bytes + done, n - done);
        if (w < 0) {
            MarkGone(id, *p);
            return -1;
        }
        int64_t now = LoopUpdateTime();  // the waits below block inside the turn
        if (w > 0) {
            done += w;
            progress = now;
            continue;
        }
        int left = int(intervals.write_stall_ms - (now - progress));
        if (left > 0 && p->line->WaitWritable(p->h, left)) continue;
        if (p->line->DropOutputFlowControl(p->h)) {
            LogFlowDropped(*p);
            progress = LoopUpdateTime();
            continue;
        }
        std::snprintf(log_text.data(), log_text.size(),
                      "Porta seriale %s: la linea non accetta dati, %d byte non inviati\n", p->path.data(), n - done);
        LogLine(LOG_ERR);
        return -1;
    }
    return n;
}

int ReadComm(int id, void* buf, int n) {
    Port* p = Find(id);
    if (!p || p->gone || n <= 0) return 0;
    p->errors |= p->line->TakeErrors(p->h);
    ++p->reads;
    int r = p->line->Read(p->h, buf, n);
    if (r < 0) {
        MarkGone(id, *p);
        return 0;
    }
    if (p->errors) return r > 0 ? -r : -1;
    return r;
}

unsigned GetCommError(int id) {
    Port* p = Find(id);
    if (!p) return 0;
    if (!p->gone) p->errors |= p->line->TakeErrors(p->h);
    unsigned e = p->errors;
    p->errors = 0;
    p->events &= ~unsigned(EV_ERR);
    return e;
}

unsigned GetCommEventMask(int id, unsigned mask) {
    Port* p = Find(id);
    if (!p) return 0;
    unsigned e = p->events;
    // The result includes events outside mask, which stay recorded: events 0x0081 with mask 0x0001
    // returns 0x0081 and leaves 0x0080.
    p->events &= ~mask;
    return e;
}

int CommInQueue(int id) {
    Port* p = Find(id);
    if (!p || p->gone) return 0;
    return p->line->InQueue(p->h);
}

int FlushComm(int id, int queue) {
    Port* p = Find(id);
    if (!p) return IE_NOPEN;
    if (p->gone) return 0;
    if (queue == 1)
        p->line->FlushInput(p->h);
    else
        p->line->FlushOutput(p->h);
    return 0;
}

void SetCommEventMask(int id, unsigned mask) {
    Port* p = Find(id);
    if (!p) return;
    p->mask = mask;
    p->events &= mask;
}

bool EnableCommNotification(int id, Hwnd hwnd, int in_trigger, int out_trigger) {
    Port* p = Find(id);
    if (!p || in_trigger != -1 || out_trigger != -1) return false;
    // StartWatch does nothing while a watch exists, so the old one goes first; with hwnd 0 none is
    // started again.
    StopWatch(*p);
    p->hwnd = hwnd;
    StartWatch(id, *p);
    return true;
}

void SetCommIntervals(const CommIntervals& i) { intervals = i; }
const CommIntervals& GetCommIntervals() { return intervals; }

bool CommDeviceGone(int id) {
    Port* p = Find(id);
    return p && (p->gone || p->line->Down(p->h));
}

}  // namespace platform
