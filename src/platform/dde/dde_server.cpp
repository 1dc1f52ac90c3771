// The server side: registered services with their listening sockets, the
// conversations they accept, and advise loops fed by DdePostAdvise.
#include "platform/dde/dde_handles.h"
#include "platform/dde/dde_namespace.h"
#include "platform/dde/dde_state.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dde {
namespace {

// The path must be shorter than sun_path so that the zero fill leaves a terminating NUL; with the
// 108 bytes Linux has, 107 is the longest that fits.
bool FillAddress(const std::string& path, sockaddr_un* addr) {
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) return false;
    memcpy(addr->sun_path, path.data(), path.size());
    return true;
}

enum SocketState { kNoSocket, kStaleSocket, kLiveSocket, kNotASocket, kUnknown };

// Finds out whether a path is free, left behind or in use by trying to connect to it. lstat does
// not follow links, so a symbolic link counts as not a socket. Whatever cannot be decided becomes
// kUnknown, which keeps DdeNameService from removing the path.
SocketState ProbeSocket(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? kNoSocket : kUnknown;
    if (!S_ISSOCK(st.st_mode)) return kNotASocket;
    sockaddr_un addr;
    if (!FillAddress(path, &addr)) return kUnknown;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return kUnknown;
    int r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Saved at once, because close may change errno.
    int err = errno;
    close(fd);
    // EAGAIN on a non-blocking Unix socket means the listener's backlog is full, so somebody is
    // listening. ECONNREFUSED means the file exists but no socket listens behind it.
    if (r == 0 || err == EAGAIN || err == EINPROGRESS) return kLiveSocket;
    if (err == ECONNREFUSED) return kStaleSocket;
    if (err == ENOENT) return kNoSocket;
    return kUnknown;
}

void ConnectFrameLate(HCONV h) {
    ConnPtr c = FindConn(h);
    if (!c) return;
    // Cleared first, so that DropConn does not cancel a timer that has already fired.
    c->connect_timer = 0;
    if (!c->open) DropConn(h, "no CONNECT within 10 s", false);
}

// How many accepted connections may be held at once: at most half the
// descriptors the process may open, so that the serial line, the status
// file and the archives always find descriptors, however many peers come.
size_t AcceptedCap() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kMaxConnections;
    size_t half = size_t(lim.rlim_cur / 2);
    // With a limit of 1024 the half is 512; with a limit of 6 it would be 3 and is raised to 4.
    // kMaxConnections still bounds the result.
    if (half < 4) half = 4;
    return half < kMaxConnections ? half : kMaxConnections;
}

// At the cap, the oldest accepted connection that has not sent CONNECT
// makes room: idle peers cannot lock a real partner out. False when every
// accepted connection is a conversation.
bool DropOldestUnconnected(const std::string& service) {
    // Holds a reference of its own, as DropConn takes the entry out of conns. The drop also waits
    // until the loop is over, because erasing during it would invalidate the iterator.
    ConnPtr oldest;
    for (auto& entry : conns) {
        const ConnPtr& c = entry.second;
        if (c->client || c->open || c->closed) continue;
        if (!oldest || c->accepted_ms < oldest->accepted_ms) oldest = c;
    }
    if (!oldest) return false;
    Trace("too many connections: the oldest that has not connected is closed for a new one to %s",
          service.c_str());
    if (oldest->connect_timer) platform::CancelOnce(oldest->connect_timer);
    oldest->connect_timer = 0;
    DropConn(oldest->hconv, nullptr, false);
    return true;
}

void Accept(uint32_t inst, int listen_fd);

// Services are found by descriptor each time instead of by a kept pointer, since adding or
// removing one can move the others in the vector.
Service* FindService(uint32_t inst, int listen_fd) {
    Inst* in = FindInst(inst);
    if (!in) return nullptr;
    for (Service& s : in->services)
        if (s.fd == listen_fd) return &s;
    return nullptr;
}

// Out of descriptors: the pending peer stays queued and the socket is not
// watched for a while (a readable socket that cannot be accepted would
// otherwise keep the loop busy); timers, the line and the open
// conversations go on meanwhile. Logged once until an accept succeeds.
void PauseAccepting(uint32_t inst, Service& s, int err) {
    if (!s.accept_paused) {
        std::string name;
        StringText(s.name, &name);
        Trace("cannot accept connections to %s: %s; accepting again as descriptors are freed", name.c_str(),
              strerror(err));
    }
    s.accept_paused = true;
    platform::UnwatchFd(s.watch);
    int fd = s.fd;
    s.watch = 0;
    // The service may be unregistered during the pause, so the timer looks it up afresh. It also
    // stops if a watch is already set, for example by a new service that was given the same
    // descriptor number.
    platform::LoopAfter(kAcceptPauseMs, [inst, fd] {
        Service* again = FindService(inst, fd);
        if (!again || again->watch) return;
        again->watch = platform::WatchFd(fd, [inst, fd] { Accept(inst, fd); });
    });
}

void Accept(uint32_t inst, int listen_fd) {
    // At most 16 peers are taken per call, so a burst of connections cannot hold up the rest of
    // the loop.
    for (int i = 0; i < 16; i++) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            Service* s = FindService(inst, listen_fd);
            // Only a shortage of descriptors or memory pauses the service; other errors, such as
            // EAGAIN when no peer is waiting, just end this round.
            if (s && s->watch && (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM))
                PauseAccepting(inst, *s, err);
            return;
        }
        Service* s = FindService(inst, listen_fd);
        if (!s) {
            close(fd);
            return;
        }
        // An accept succeeded, so the next shortage is logged again.
        s->accept_paused = false;
        HSZ service = s->name;
        std::string name;
        StringText(service, &name);
        uint32_t uid = 0;
        if (!PeerCheck(fd, &uid)) {
            Trace("refused a connection to %s: the peer runs as uid %u, not as this user", name.c_str(),
                  unsigned(uid));
            close(fd);
            continue;
        }
        // Only accepted connections count against the cap, not those this process opened as a
        // client. At a cap of 512 with 512 held, one unconnected peer is closed and the total
        // stays at 512.
        size_t accepted = 0;
        for (auto& entry : conns) accepted += entry.second->client ? 0 : 1;
        if (accepted >= AcceptedCap() && !DropOldestUnconnected(name)) {
            Trace("refused a connection to %s: too many connections", name.c_str());
            close(fd);
            continue;
        }
        ConnPtr c = NewConn(inst, fd, false);
        // The connection holds its own reference to the service name, which DropConn releases, so
        // unregistering the service does not take the name away from it.
        StringKeep(0, service);
        c->service = service;
        c->accepted_ms = platform::LoopNowMs();
        HCONV h = c->hconv;
        c->connect_timer = platform::LoopAfter(kConnectFrameMs, [h] { ConnectFrameLate(h); });
    }
}

// The reply repeats the request's id, format and first name, so that it can be matched to the
// request.
void Reply(Conn& c, const Frame& request, uint8_t type, std::string data = std::string()) {
    Frame r;
    r.type = type;
    r.id = request.id;
    r.format = request.format;
    r.name1 = request.name1;
    r.data = std::move(data);
    SendFrame(c, r);
}

// The reply is sent, then the connection ends: a refused CONNECT.
void RefuseConnect(const ConnPtr& c, const Frame& f) {
    Reply(*c, f, kFrameNack);
    // No TERMINATE follows the NACK, but EndConn still gives the queued NACK its short time to
    // leave.
    EndConn(c->hconv, false);
}

// Decides on a CONNECT: the service name must match without regard to ASCII case, the instance
// must allow connections and its callback must agree. Until then the connection is not open, so
// its end raises no XTYP_DISCONNECT.
void OnConnect(const ConnPtr& c, const Frame& f) {
    Inst* in = FindInst(c->inst);
    std::string service;
    StringText(c->service, &service);
    if (!in || LowerAscii(f.name1) != LowerAscii(service) || (in->options & CBF_FAIL_CONNECTIONS)) {
        RefuseConnect(c, f);
        return;
    }
    HSZ topic = StringRef(0, f.name2);
    HCONV h = c->hconv;
    HDDEDATA ok = CallBack(c->inst, XTYP_CONNECT, 0, 0, topic, c->service, 0, 0, 0);
    // The callback may have ended the connection itself. The topic is not stored in the Conn yet,
    // so DropConn cannot have released it and it is released here.
    if (c->closed || !ok) {
        StringUnref(0, topic);
        if (!c->closed) RefuseConnect(c, f);
        return;
    }
    // The topic reference passes to the connection here, and DropConn releases it from now on.
    c->topic = topic;
    c->open = true;
    if (c->connect_timer) platform::CancelOnce(c->connect_timer);
    c->connect_timer = 0;
    // The ACK is queued before the confirm callback runs, so anything that callback sends arrives
    // after it.
    Reply(*c, f, kFrameAck);
    in = FindInst(c->inst);
    if (in && !(in->options & CBF_SKIP_CONNECT_CONFIRMS) && !c->closed)
        CallBack(c->inst, XTYP_CONNECT_CONFIRM, 0, h, c->topic, c->service, 0, 0, 0);
}

// A loop is identified by item and format together, so one item in two formats makes two loops.
// The pointer holds only until c.loops changes.
AdviseLoop* FindLoop(Conn& c, HSZ item, uint16_t format) {
    for (AdviseLoop& loop : c.loops)
        if (loop.item == item && loop.format == format) return &loop;
    return nullptr;
}

// Also releases the reference the loop held on its item; if there is no such loop, nothing
// happens.
void RemoveLoop(Conn& c, HSZ item, uint16_t format) {
    for (size_t i = 0; i < c.loops.size(); i++) {
        if (c.loops[i].item == item && c.loops[i].format == format) {
            StringUnref(0, c.loops[i].item);
            c.loops.erase(c.loops.begin() + long(i));
            return;
        }
    }
}

// Calls the server callback for a transaction on an item; the item handle
// lives for the call.
HDDEDATA ItemCall(const ConnPtr& c, uint32_t type, const Frame& f, HSZ item, HDDEDATA data) {
    return CallBack(c->inst, type, f.format, c->hconv, c->topic, item, data, 0, 0);
}

// Runs one client transaction through the callback and answers it. After each callback c->closed
// is tested before replying, because the application may have ended the conversation meanwhile.
void OnTransaction(const ConnPtr& c, const Frame& f) {
    Inst* in = FindInst(c->inst);
    if (!in) return;
    // Copied up front, so that the Inst is not touched after a callback that might have removed
    // it.
    uint32_t options = in->options;
    // Only EXECUTE can come without an item, as CheckFrame demands one for the other transactions.
    // This reference lasts until the end of the function, which is why the cases leave by break
    // and not by return.
    HSZ item = f.name1.empty() ? 0 : StringRef(0, f.name1);
    switch (f.type) {
        case kFrameAdvStart: {
            HDDEDATA ok = (options & CBF_FAIL_ADVISES) ? 0 : ItemCall(c, XTYP_ADVSTART, f, item, 0);
            if (c->closed) break;
            if (ok) {
                bool ack = (f.flags & kFlagAckRequired) != 0;
                // A repeated ADVSTART for the same item and format only changes the acknowledge
                // setting; a second entry would make DdePostAdvise send the data twice.
                if (AdviseLoop* loop = FindLoop(*c, item, f.format)) {
                    loop->ack_required = ack;
                } else {
                    // The loop needs a reference that outlives this call, since the one taken
                    // above is released at the end.
                    StringKeep(0, item);
                    c->loops.push_back(AdviseLoop{item, f.format, ack, 0});
                }
            }
            Reply(*c, f, ok ? kFrameAck : kFrameNack);
            break;
        }
        case kFrameAdvStop:
            // The loop goes before the callback, so a DdePostAdvise made from inside it no longer
            // reaches this item. The client gets an ACK even if there was no such loop.
            RemoveLoop(*c, item, f.format);
            if (!(options & CBF_FAIL_ADVISES)) ItemCall(c, XTYP_ADVSTOP, f, item, 0);
            if (!c->closed) Reply(*c, f, kFrameAck);
            break;
        case kFrameRequest: {
            HDDEDATA h = (options & CBF_FAIL_REQUESTS) ? 0 : ItemCall(c, XTYP_REQUEST, f, item, 0);
            DataBlock* b = DataFind(h);
            if (!c->closed) {
                if (b)
                    Reply(*c, f, kFrameData, b->bytes);
                else
                    Reply(*c, f, kFrameNack);
            }
            // Reply has already copied the bytes. The block is freed even when the conversation
            // closed during the callback, while a block marked app_owned is left alone.
            if (b && !b->app_owned) DataFree(h);
            break;
        }
        case kFramePoke:
        case kFrameExecute: {
            bool poke = f.type == kFramePoke;
            HDDEDATA result = 0;
            if (!(options & (poke ? CBF_FAIL_POKES : CBF_FAIL_EXECUTES))) {
                // The handle exists only for the duration of the callback and is freed right after
                // it, whatever the result.
                HDDEDATA data = DataNew(c->inst, f.data, item, f.format, false);
                result = ItemCall(c, poke ? XTYP_POKE : XTYP_EXECUTE, f, item, data);
                DataFree(data);
            }
            // Only the DDE_FACK bit decides; a result of 0, including when the instance's options
            // refuse the transaction, becomes a NACK.
            if (!c->closed) Reply(*c, f, (result & DDE_FACK) ? kFrameAck : kFrameNack);
            break;
        }
        default:
            break;
    }
    if (item) StringUnref(0, item);
}

// Settles one advise message: the frame id leads to the item, and the item with the format leads
// to the loop. ACK and NACK both lower the count, so a refusal also makes room for further data.
void OnAdviseAnswer(const ConnPtr& c, const Frame& f) {
    auto it = c->unanswered.find(f.id);
    if (it == c->unanswered.end()) return;  // late or unknown: dropped
    HSZ item = it->second;
    c->unanswered.erase(it);
    // The loop may have been stopped since, or stopped and started again with a count of 0 while
    // older answers are still coming in; the test for zero keeps the count from going below it.
    if (AdviseLoop* loop = FindLoop(*c, item, f.format))
        if (loop->unacked > 0) loop->unacked--;
    if (f.type == kFrameNack) {
        std::string name;
        StringText(item, &name);
        Trace("advise data on %s refused by the partner (%s)", name.c_str(), ConnLabel(*c).c_str());
    }
    StringUnref(0, item);
}

}  // namespace

// Takes the frames of an accepted connection. Before it is open only CONNECT is of use and every
// other frame ends it without a callback; afterwards a second CONNECT falls into the default case
// and ends the conversation.
void ServerFrame(const ConnPtr& c, Frame& f) {
    if (!c->open) {
        if (f.type == kFrameConnect)
            OnConnect(c, f);
        else if (f.type == kFrameTerminate)
            DropConn(c->hconv, nullptr, false);
        else
            DropConn(c->hconv, "frame before CONNECT", false);
        return;
    }
    switch (f.type) {
        case kFrameAdvStart:
        case kFrameAdvStop:
        case kFrameRequest:
        case kFramePoke:
        case kFrameExecute:
            OnTransaction(c, f);
            break;
        case kFrameAck:
        case kFrameNack:
            OnAdviseAnswer(c, f);
            break;
        case kFrameTerminate:
            DropConn(c->hconv, nullptr, true);
            break;
        default:
            DropConn(c->hconv, "a frame a client does not send", true);
            break;
    }
}

// Stops listening for one service and removes its socket file. Conversations already accepted are
// not touched and go on.
void UnregisterService(Inst& in, size_t index) {
    // A copy, because the erase below destroys the entry while its descriptor, path and name are
    // still needed.
    Service s = in.services[index];
    in.services.erase(in.services.begin() + long(index));
    platform::UnwatchFd(s.watch);
    close(s.fd);
    // Remove the socket only if it is still ours: another program may have
    // replaced it since.
    int lock = LockNamespace(in.dir_fd);
    // Device and inode together identify the very file that was bound; the lock keeps a
    // registration from replacing it between the check and the unlink.
    struct stat st {};
    if (lstat(s.path.c_str(), &st) == 0 && st.st_dev == s.dev && st.st_ino == s.ino) unlink(s.path.c_str());
    UnlockNamespace(lock);
    StringUnref(0, s.name);
}

}  // namespace dde

using namespace dde;

// Registers or unregisters a service name, returning 1 on success and 0 on failure; except for an
// unknown instance, the reason is left in its last error.
HDDEDATA DdeNameService(uint32_t idInst, HSZ hsz1, HSZ /*hsz2*/, uint32_t afCmd) {
    Inst* in = FindInst(idInst);
    if (!in) return 0;
    if (in->options & APPCMD_CLIENTONLY) {
        SetError(idInst, DMLERR_DLL_USAGE);
        return 0;
    }
    if (afCmd == DNS_UNREGISTER) {
        bool found = false;
        // Going backwards lets UnregisterService erase entry i without shifting those still to be
        // visited. A zero hsz1 removes every service and succeeds even if there was none.
        for (size_t i = in->services.size(); i-- > 0;) {
            if (hsz1 == 0 || in->services[i].name == hsz1) {
                UnregisterService(*in, i);
                found = true;
            }
        }
        if (!found && hsz1 != 0) {
            SetError(idInst, DMLERR_INVALIDPARAMETER);
            return 0;
        }
        return 1;
    }
    std::string name;
    if (afCmd != DNS_REGISTER || !StringText(hsz1, &name) || !IsServiceName(name)) {
        SetError(idInst, DMLERR_INVALIDPARAMETER);
        return 0;
    }
    // Registering a name this instance already serves succeeds without a second socket.
    for (Service& s : in->services)
        if (s.name == hsz1) return 1;
    std::string path;
    sockaddr_un addr;
    if (!ServiceSocketPath(in->dir, in->dir_fd, name, &path) || !FillAddress(path, &addr)) {
        SetError(idInst, DMLERR_INVALIDPARAMETER);
        return 0;
    }

    // The lock covers the probe, the unlink and the bind. Without it two programs could both find
    // a stale socket, and the slower one would delete the socket the faster one had just bound.
    int lock = LockNamespace(in->dir_fd);
    SocketState state = ProbeSocket(path);
    if (state == kLiveSocket || state == kNotASocket || state == kUnknown) {
        UnlockNamespace(lock);
        Trace(state == kLiveSocket ? "service %s is already served by a running program"
                                   : "service %s: its socket path is taken by something else",
              name.c_str());
        SetError(idInst, state == kUnknown ? DMLERR_SYS_ERROR : DMLERR_NOTPROCESSED);
        return 0;
    }
    // bind fails with EADDRINUSE while a file exists at the path, so a stale one has to go first.
    if (state == kStaleSocket) unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct stat st {};
    // The closing lstat runs still under the lock and records the identity that UnregisterService
    // compares later.
    bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 64) == 0 &&
              lstat(path.c_str(), &st) == 0;
    UnlockNamespace(lock);
    if (!ok) {
        Trace("service %s: cannot listen on %s: %s", name.c_str(), path.c_str(), strerror(errno));
        if (fd >= 0) close(fd);
        SetError(idInst, DMLERR_SYS_ERROR);
        return 0;
    }
    Service s;
    s.name = hsz1;
    // This reference belongs to the service entry, and UnregisterService gives it back.
    StringKeep(0, hsz1);
    s.fd = fd;
    s.path = path;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.watch = platform::WatchFd(fd, [idInst, fd] { Accept(idInst, fd); });
    in->services.push_back(s);
    return 1;
}

// Asks the callback for fresh data once per matching advise loop and sends it to that loop's
// client. It returns 1 even if nobody listens or some loops were held back; a held-back loop shows
// only in the last error.
int DdePostAdvise(uint32_t idInst, HSZ hszTopic, HSZ hszItem) {
    Inst* in = FindInst(idInst);
    if (!in) return 0;
    std::string topic_text, item_text;
    if (!StringText(hszTopic, &topic_text) || !StringText(hszItem, &item_text)) {
        SetError(idInst, DMLERR_INVALIDPARAMETER);
        return 0;
    }
    // Every loop on the item, taken first: callbacks may change the set.
    struct Target {
        HCONV hconv;
        uint16_t format;
    };
    std::vector<Target> targets;
    for (auto& entry : conns) {
        Conn& c = *entry.second;
        if (c.inst != idInst || c.client || !c.open || c.topic != hszTopic) continue;
        for (AdviseLoop& loop : c.loops)
            if (loop.item == hszItem) targets.push_back(Target{c.hconv, loop.format});
    }
    // Tells the callback how many loops are still to come: with three targets it sees 2, 1 and 0.
    // Skipped targets are counted down as well.
    uint32_t remaining = uint32_t(targets.size());
    for (const Target& t : targets) {
        remaining--;
        ConnPtr c = FindConn(t.hconv);
        if (!c || c->broken) continue;
        AdviseLoop* loop = FindLoop(*c, hszItem, t.format);
        if (!loop) continue;
        // A client that does not acknowledge gets no more data until an answer arrives, and the
        // callback is not asked for data that could not be sent.
        if (loop->ack_required && loop->unacked >= kMaxUnacked) {
            Trace("advise data on %s held back: %u unanswered (%s)", item_text.c_str(), unsigned(loop->unacked),
                  ConnLabel(*c).c_str());
            SetError(idInst, DMLERR_LOW_MEMORY);
            continue;
        }
        HDDEDATA h = CallBack(idInst, XTYP_ADVREQ, t.format, t.hconv, hszTopic, hszItem, 0, remaining, 0);
        DataBlock* b = DataFind(h);
        // The callback may have closed the conversation or changed its loops, so the earlier
        // pointer is not reused.
        loop = c->closed ? nullptr : FindLoop(*c, hszItem, t.format);
        if (b && loop) {
            Frame f;
            f.type = kFrameAdvData;
            f.id = c->next_id++;
            // After the largest 32-bit id the counter wraps to 0, which CheckFrame rejects, so it
            // moves on to 1.
            if (c->next_id == 0) c->next_id = 1;
            f.format = t.format;
            f.name1 = item_text;
            f.data = b->bytes;
            // Only a frame that was really queued is counted as unanswered. Its item reference is
            // released by OnAdviseAnswer, or by DropConn if no answer comes.
            if (SendFrame(*c, f) && loop->ack_required) {
                loop->unacked++;
                StringKeep(0, hszItem);
                c->unanswered[f.id] = hszItem;
            }
        }
        // Freed whether or not the data was sent, unless the application keeps the block.
        if (b && !b->app_owned) DataFree(h);
    }
    return 1;
}

// Adds up the unanswered messages for an item over all its conversations and formats: two loops
// with 2 and 1 outstanding give 3.
uint32_t DdeAdviseUnanswered(uint32_t idInst, HSZ hszTopic, HSZ hszItem) {
    uint32_t n = 0;
    for (auto& entry : conns) {
        Conn& c = *entry.second;
        if (c.inst != idInst || c.client || !c.open || c.topic != hszTopic) continue;
        for (AdviseLoop& loop : c.loops)
            if (loop.item == hszItem) n += loop.unacked;
    }
    return n;
}
