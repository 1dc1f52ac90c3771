// Connections: reading frames off a socket, queueing frames onto it, and
// the end of a connection.
#include "platform/dde/dde_handles.h"
#include "platform/dde/dde_state.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <deque>

namespace dde {

std::map<uint32_t, std::unique_ptr<Inst>> instances;
std::map<HCONV, ConnPtr> conns;

namespace {

DdeTraceFn trace_fn = nullptr;
bool trace_frames = false;

constexpr HCONV kFirstConv = 0x20000001;
// Handles run from 0x20000001 to 0x2FFFFFFF and then start over; NewConn skips those still live or
// remembered.
HCONV next_conv = kFirstConv;

// Ended conversations keep their instance for a while, so that a call on
// an ended conversation can report to the right instance.
std::map<HCONV, uint32_t> ended;
std::deque<HCONV> ended_order;
constexpr size_t kEndedKept = 4096;

// Records an ended handle and evicts the oldest beyond 4096, so the 4097th pushes out the first.
// Queue and map stay in step because NewConn does not hand out a handle that is still in the map.
void Remember(HCONV h, uint32_t inst) {
    ended[h] = inst;
    ended_order.push_back(h);
    if (ended_order.size() > kEndedKept) {
        ended.erase(ended_order.front());
        ended_order.pop_front();
    }
}

void ScheduleFlush(Conn& c);

// Writes as much of the queue as the socket takes. False on a write error.
bool WriteQueued(Conn& c) {
    while (!c.out.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE,
        // which by default ends the process; MSG_DONTWAIT keeps a full socket from blocking the
        // loop.
        ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.out.erase(0, size_t(n));
            // Progress resets both the stall clock and the retry delay, so a slow partner that
            // keeps reading is not dropped for stalling.
            c.stalled_since_ms = 0;
            c.flush_delay_ms = 1;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A full socket is not a failure: the rest stays in c.out and the caller has to arrange
        // another flush.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
    return true;
}

// Marks the connection unusable at once but leaves DropConn to a posted call, so callers of
// SendFrame can go on using the Conn and no disconnect callback runs inside their send. The posted
// call carries the handle, so it does nothing if the connection has gone by then.
void Break(Conn& c, const char* why) {
    if (c.broken || c.closed) return;
    c.broken = true;
    HCONV h = c.hconv;
    std::string reason = why;
    platform::LoopPost([h, reason] { DropConn(h, reason.c_str(), true); });
}

void FlushLater(HCONV h) {
    ConnPtr c = FindConn(h);
    if (!c) return;
    // This timer has fired; ScheduleFlush sets no new one while the field is non-zero.
    c->flush_timer = 0;
    if (!WriteQueued(*c)) {
        Break(*c, "write failed");
        return;
    }
    if (c->out.empty()) return;
    // Zero means no stall is being timed. The clock starts at the first timed flush that leaves
    // bytes behind and runs until the socket takes some.
    if (c->stalled_since_ms == 0) c->stalled_since_ms = platform::LoopNowMs();
    if (platform::LoopNowMs() - c->stalled_since_ms > kStallDropMs) {
        Break(*c, "the partner reads nothing");
        return;
    }
    ScheduleFlush(*c);
}

void ScheduleFlush(Conn& c) {
    if (c.flush_timer || c.closed || c.broken) return;
    HCONV h = c.hconv;
    c.flush_timer = platform::LoopAfter(c.flush_delay_ms, [h] { FlushLater(h); });
    // Starting from 1 ms the delays go 1, 2, 4, 8, 16, 32, 64 and stay there, because 64 is no
    // longer below 50.
    if (c.flush_delay_ms < 50) c.flush_delay_ms *= 2;
}

// Takes whole frames from the front of the input one at a time, so that a
// nested read of the same connection (from a wait inside a callback)
// carries on where this one stands.
bool DispatchInput(const ConnPtr& c) {
    while (!c->closed && !c->broken) {
        Frame f;
        size_t used = 0;
        const char* why = nullptr;
        DecodeResult r = DecodeFrame(c->in.data(), c->in.size(), &f, &used, &why);
        if (r == kNeedMore) return true;
        if (r == kMalformed) {
            DropConn(c->hconv, why, true);
            return false;
        }
        // The frame leaves the buffer before it is handled; otherwise a nested read would decode
        // and handle it a second time.
        c->in.erase(0, used);
        TraceFrame(*c, "recv", f);
        if (const char* bad = CheckFrame(f)) {
            DropConn(c->hconv, bad, true);
            return false;
        }
        if (c->client)
            ClientFrame(c, f);
        else
            ServerFrame(c, f);
    }
    return false;
}

}  // namespace

Inst* FindInst(uint32_t id) {
    auto it = instances.find(id);
    return it == instances.end() ? nullptr : it->second.get();
}

ConnPtr FindConn(HCONV h) {
    auto it = conns.find(h);
    return it == conns.end() ? nullptr : it->second;
}

void SetError(uint32_t inst, uint32_t code) {
    if (Inst* in = FindInst(inst)) in->last_error = code;
}

// Live conversations are looked up first, then remembered ones; 0 means the handle is unknown or
// already evicted.
uint32_t ConvInstance(HCONV h) {
    if (ConnPtr c = FindConn(h)) return c->inst;
    auto it = ended.find(h);
    return it == ended.end() ? 0 : it->second;
}

void Trace(const char* fmt, ...) {
    if (!trace_fn) return;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    trace_fn(line);
}

std::string ConnLabel(const Conn& c) {
    std::string service, topic(1, '-');  // no topic before CONNECT
    StringText(c.service, &service);
    StringText(c.topic, &topic);
    std::string label = c.client ? "to " : "from client of ";
    label.append(service).append("/").append(topic);
    return label;
}

void TraceFrame(const Conn& c, const char* dir, const Frame& f) {
    if (!trace_frames || !trace_fn) return;
    Trace("%s %s id=%u format=%u flags=0x%04x name=%.64s data=%zu bytes (%s)", dir, FrameTypeName(f.type),
          unsigned(f.id), unsigned(f.format), unsigned(f.flags), f.name1.c_str(), f.data.size(),
          ConnLabel(c).c_str());
}

HDDEDATA CallBack(uint32_t inst, uint32_t type, uint32_t fmt, HCONV hconv, HSZ hsz1, HSZ hsz2, HDDEDATA data,
                  uint32_t d1, uint32_t d2) {
    // A missing instance or callback yields 0, which OnConnect and the ADVSTART, POKE and EXECUTE
    // cases take as a refusal.
    Inst* in = FindInst(inst);
    if (!in || !in->callback) return 0;
    return in->callback(type, fmt, hconv, hsz1, hsz2, data, d1, d2);
}

ConnPtr NewConn(uint32_t inst, int fd, bool client) {
    auto c = std::make_shared<Conn>();
    do {
        c->hconv = next_conv++;
        if (next_conv == 0x30000000) next_conv = kFirstConv;
    } while (conns.count(c->hconv) || ended.count(c->hconv));
    c->inst = inst;
    c->fd = fd;
    c->client = client;
    HCONV h = c->hconv;
    // The watch holds the handle, not the ConnPtr, so it does not keep the Conn alive, and a late
    // event for a dropped connection finds nothing in ReadConn.
    c->watch = platform::WatchFd(fd, [h] { ReadConn(h); });
    conns[h] = c;
    return c;
}

bool SendFrame(Conn& c, const Frame& f) {
    if (c.closed || c.broken) return false;
    std::string bytes;
    if (!EncodeFrame(f, &bytes)) return false;
    TraceFrame(c, "send", f);
    // New bytes go behind whatever is still queued, which keeps frames whole and in order. A true
    // result means the frame was written or queued, not that the partner has read it.
    c.out += bytes;
    if (!WriteQueued(c)) {
        Break(c, "write failed");
        return false;
    }
    // The limit applies to what the socket did not take just now, not to the size of the frame.
    if (c.out.size() > kMaxQueuedOutput) {
        Break(c, "the partner reads nothing");
        return false;
    }
    if (!c.out.empty()) ScheduleFlush(c);
    return true;
}

// Ends a connection exactly once: the handle leaves conns first, so a nested or repeated call
// finds nothing and returns. The local ConnPtr keeps the Conn alive through the rest. Remember
// runs before the callback, so ConvInstance still answers for the handle during XTYP_DISCONNECT.
void DropConn(HCONV h, const char* why, bool notify) {
    ConnPtr c = FindConn(h);
    if (!c) return;
    conns.erase(h);
    Remember(h, c->inst);
    c->closed = true;
    // Watch and timers go before close, since the system may give the same descriptor number to
    // the next socket opened.
    if (c->watch) platform::UnwatchFd(c->watch);
    if (c->flush_timer) platform::CancelOnce(c->flush_timer);
    if (c->connect_timer) platform::CancelOnce(c->connect_timer);
    c->watch = c->flush_timer = c->connect_timer = 0;
    close(c->fd);
    c->fd = -1;
    if (why) Trace("dropped the connection %s: %s", ConnLabel(*c).c_str(), why);
    // Only a conversation that was fully connected is reported as disconnected, so the flag is
    // saved before it is cleared.
    bool was_open = c->open;
    c->open = false;
    for (AdviseLoop& loop : c->loops) StringUnref(0, loop.item);
    c->loops.clear();
    for (auto& item : c->unanswered) StringUnref(0, item.second);
    c->unanswered.clear();
    Inst* in = FindInst(c->inst);
    if (notify && was_open && in && !(in->options & CBF_SKIP_DISCONNECTS)) {
        HSZ topic = c->topic, service = c->service;
        CallBack(c->inst, XTYP_DISCONNECT, 0, h, topic, service, 0, 0, 0);
    }
    // These references are released last because the callback above is handed both strings.
    if (c->service) StringUnref(0, c->service);
    if (c->topic) StringUnref(0, c->topic);
    c->service = c->topic = 0;
}

// Ends a connection from this side, so there is no XTYP_DISCONNECT. A broken connection skips the
// farewell and the flush, as its output can no longer be delivered.
void EndConn(HCONV h, bool say_terminate) {
    ConnPtr c = FindConn(h);
    if (!c) return;
    if (!c->broken) {
        if (say_terminate) {
            Frame bye;
            bye.type = kFrameTerminate;
            SendFrame(*c, bye);
        }
        // What is still queued gets a short while to leave (ten waits of
        // at most 20 ms); the socket buffer normally takes it at once.
        for (int wait = 0; wait < 10 && !c->out.empty() && !c->broken; ++wait) {
            pollfd p{c->fd, POLLOUT, 0};
            poll(&p, 1, 20);
            if (!WriteQueued(*c)) break;
        }
    }
    DropConn(h, nullptr, false);
}

void ReadConn(HCONV h) {
    ConnPtr c = FindConn(h);
    if (!c) return;
    // Past this point the loop is left only by break or its own condition, so the matching
    // decrement is always reached.
    c->read_depth++;
    char buf[16384];
    // A bounded number of reads per call keeps a flooding partner from
    // starving the other connections; the watch calls again.
    for (int round = 0; round < 16 && !c->closed && !c->broken; round++) {
        ssize_t n = read(c->fd, buf, sizeof buf);
        if (n > 0) {
            c->in.append(buf, size_t(n));
            if (!DispatchInput(c)) break;
            continue;
        }
        if (n == 0) {
            // Bytes left over at end of stream are an incomplete frame and get a trace line; an
            // empty buffer is an ordinary close.
            DropConn(h, c->in.empty() ? nullptr : "the stream ended inside a frame", true);
            break;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) DropConn(h, "read failed", true);
        break;
    }
    c->read_depth--;
}

}  // namespace dde

void DdeSetTrace(DdeTraceFn trace) { dde::trace_fn = trace; }
void DdeSetTraceFrames(bool on) { dde::trace_frames = on; }
