// The remote line: one TCP connection per port, watched by the loop through
// an epoll descriptor of its own (readable when the socket can be read, or
// written while output waits or a connect completes), so that nothing here
// ever waits on the network. Bytes for the port go into a queue no larger
// than a tty's; while it is full the socket is not read and TCP holds the
// server back. The port side watches an eventfd that is readable while the
// queue holds bytes or a line fault is pending.
//
// The telnet layer decodes into that queue (telnet_input.h) and never
// expands anything. Options are agreed one by one: the driver offers binary,
// suppress-go-ahead and COM-PORT and refuses every other option the server
// asks for (compression above all: the server's bytes are taken as they
// come); a subnegotiation of an option not agreed is ignored, as telnet
// says. Anything in the stream that is not telnet (a bad command, a
// subnegotiation beyond its bound) ends the connection: what follows it
// cannot be trusted to be data.
#include "platform/serial/comm_remote.h"

#include "platform/serial/comm_log.h"
#include "platform/serial/comm_remote_url.h"
#include "platform/serial/host_lookup.h"
#include "platform/serial/rfc2217.h"
#include "platform/serial/telnet_input.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform {
namespace {

constexpr size_t kRxQueue = size_t(kRemoteRxQueue);
constexpr size_t kWriteChunk = 2048;   // bytes of the port taken per write
// Bytes the port wrote while the settings were still on their way: sent
// once they are in force.
constexpr size_t kHeldMax = 4096;
// Bytes for the socket the server leaves unread; beyond this it is not
// listening and the connection is made again.
constexpr size_t kTxMax = 64 * 1024;
constexpr int kAnswerMs = kConnectTimeoutMs;  // for the server to confirm the settings
// A peer gone without a word (powered off, cable pulled) is given up
// after about kDeadPeerMs: keep-alive probes on an idle connection, the
// user time-out on data the peer does not acknowledge.
constexpr int kDeadPeerMs = 20000;
constexpr int kKeepIdleS = 10, kKeepIntervalS = 3, kKeepCount = 3;

// Options as the connection holds them (one byte a telnet option).
enum : uint8_t {
    kOurs = 1,       // we do it: the server's DO agreed to it
    kOursAsked = 2,  // our WILL is on its way
    kHis = 4,        // the server does it: our DO agreed to it
    kHisAsked = 8,   // our DO is on its way
    kOursRefused = 16,  // a WONT went for an option we never do
    kHisRefused = 32,   // a DONT went for an option we never want
};
bool WeDo(unsigned char opt) {
    return opt == telnet::kOptionBinary || opt == telnet::kOptionSga || opt == rfc2217::kOption;
}
bool WeWant(unsigned char opt) { return opt == telnet::kOptionBinary || opt == telnet::kOptionSga; }

void Log(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(int priority, const char* format, ...) {
    char text[400];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    CommLog(priority, text);
}


struct Conn {
    int h = -1;
    std::string path;
    RemoteAddress addr;
    enum State { Waiting, Resolving, Connecting, Up } state = Waiting;
    int sock = -1;
    int epfd = -1;
    WatchId sock_watch = 0;
    int evfd = -1;  // what the port watches
    std::unique_ptr<HostLookup> lookup;
    WatchId lookup_watch = 0;
    std::vector<SocketAddress> addrs;
    size_t next_addr = 0;
    int attempt_timer = 0;  // connect time-out, or the next attempt
    int answer_timer = 0;
    telnet::Input in{false, kRxQueue};  // what the socket gave, decoded
    std::array<uint8_t, 256> options{};
    bool heard = false;    // the server has negotiated anything on this connection
    bool comport = false;  // the server agreed to the COM-PORT option
    // The settings are in force (confirmed, refused or unanswered in time):
    // only then is the line up, so that no byte goes out at the server's
    // own settings.
    bool ready = false;
    bool broken = false;   // the stream went bad in this receive
    std::string broken_why;
    std::string tx;    // bytes for the socket, already telnet-encoded
    std::string held;  // the port's bytes until the line is ready
    unsigned errors = 0;
    bool signalled = false;
    DCB dcb{};
    bool has_dcb = false;
    std::vector<rfc2217::Setting> awaiting;  // sent, not yet confirmed
    int retry_ms = kFirstReconnectMs;
    bool down_logged = false;
    bool ever_up = false;
    int64_t up_since_ms = 0;  // on the loop's clock
};

class RemoteLine : public CommLine {
public:
    static RemoteLine& RemoteCommLineImpl();

    int Open(const char* path) override {
        RemoteAddress addr;
        if (!ParseRemoteAddress(path, &addr)) return -ENOENT;
        auto c = std::make_unique<Conn>();
        c->h = next_h_++;
        c->path = path;
        c->addr = addr;
        c->evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        c->epfd = epoll_create1(EPOLL_CLOEXEC);
        if (c->evfd < 0 || c->epfd < 0) {
            int e = errno;
            if (c->evfd >= 0) ::close(c->evfd);
            if (c->epfd >= 0) ::close(c->epfd);
            return -e;
        }
        int h = c->h;
        c->sock_watch = WatchFd(c->epfd, [this, h] { OnSocket(h); });
        Conn& ref = *c;
        conns_[h] = std::move(c);
        StartAttempt(ref);
        return h;
    }

    int Apply(int h, const DCB& dcb, int* err) override {
        Conn* c = Find(h);
        if (!c) {
            *err = EBADF;
            return IE_HARDWARE;
        }
        c->dcb = dcb;
        c->has_dcb = true;
        if (c->state == Conn::Up && c->comport) {
            SendSettings(*c);
            Flush(*c);
        }
        return 0;
    }

    int Read(int h, void* buf, int n) override {
        Conn* c = Find(h);
        if (!c || n <= 0) return 0;
        size_t k = c->in.Take(static_cast<char*>(buf), size_t(n));
        AfterInput(*c, 0);
        return int(k);
    }

    // Only what waits in this line's own queue: the socket's bytes are still
    // telnet-coded, so their count is not a count of line bytes.
    int InQueue(int h) override {
        Conn* c = Find(h);
        return c ? int(c->in.Queued()) : 0;
    }

    // A remote line is the same line as long as it names the same HOST:PORT,
    // which its path says; it has no device of its own to tell apart.
    DeviceIdentity Identify(int) override { return DeviceIdentity{}; }

    int Write(int h, const void* buf, int n) override {
        Conn* c = Find(h);
        if (!c || c->state != Conn::Up) return 0;
        const char* bytes = static_cast<const char*>(buf);
        if (!c->ready) {
            size_t k = std::min(size_t(n), kHeldMax - c->held.size());
            c->held.append(bytes, k);
            return int(k);
        }
        Flush(*c);
        if (!c->tx.empty() || c->state != Conn::Up) return 0;
        size_t k = std::min(size_t(n), kWriteChunk);
        SendData(*c, bytes, k);
        Flush(*c);
        return int(k);
    }

    bool WaitWritable(int h, int ms) override {
        Conn* c = Find(h);
        if (!c || c->state != Conn::Up || !c->ready) return false;
        pollfd p{c->sock, POLLOUT, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        Flush(*c);
        return c->state == Conn::Up && c->tx.empty();
    }

    unsigned TakeErrors(int h) override {
        Conn* c = Find(h);
        if (!c) return 0;
        unsigned e = c->errors;
        c->errors = 0;
        QuietIfIdle(*c);
        return e;
    }

    void FlushInput(int h) override {
        Conn* c = Find(h);
        if (!c) return;
        c->in.Clear();
        // What the server holds from the line goes too.
        if (c->state == Conn::Up && c->comport) Send(*c, telnet::Subnegotiation(rfc2217::kOption, rfc2217::PurgeReceivePayload()));
        AfterInput(*c, 0);
    }

    // Bytes already handed to TCP cannot be called back; nothing to do.
    void FlushOutput(int) override {}

    int PollFd(int h) override {
        Conn* c = Find(h);
        return c ? c->evfd : -1;
    }

    bool Down(int h) override {
        Conn* c = Find(h);
        return !c || c->state != Conn::Up || !c->ready;
    }

    // Connected: what is written while the settings are on their way is held.
    bool TakesWrites(int h) override {
        Conn* c = Find(h);
        return c && c->state == Conn::Up;
    }

    void Close(int h) override {
        Conn* c = Find(h);
        if (!c) return;
        Disconnect(*c);
        CancelAttempt(*c);
        if (c->sock_watch) UnwatchFd(c->sock_watch);
        ::close(c->epfd);
        ::close(c->evfd);
        conns_.erase(h);
    }

private:
    Conn* Find(int h) {
        auto it = conns_.find(h);
        return it == conns_.end() ? nullptr : it->second.get();
    }

    // --- the port side's eventfd

    void Signal(Conn& c) {
        if (c.signalled) return;
        uint64_t one = 1;
        ssize_t n = ::write(c.evfd, &one, sizeof one);
        (void)n;
        c.signalled = true;
    }

    void QuietIfIdle(Conn& c) {
        if (!c.signalled || c.in.Queued() || c.errors) return;
        uint64_t v;
        ssize_t n = ::read(c.evfd, &v, sizeof v);
        (void)n;
        c.signalled = false;
    }

    // --- connecting

    void CancelAttempt(Conn& c) {
        if (c.attempt_timer) CancelOnce(c.attempt_timer);
        c.attempt_timer = 0;
        if (c.lookup_watch) UnwatchFd(c.lookup_watch);
        c.lookup_watch = 0;
        c.lookup.reset();
    }

    void StartAttempt(Conn& c) {
        CancelAttempt(c);
        int h = c.h;
        c.attempt_timer = LoopAfter(kConnectTimeoutMs, [this, h] {
            Conn* c = Find(h);
            if (!c) return;
            c->attempt_timer = 0;
            AttemptFailed(*c, "tempo scaduto per il collegamento");
        });
        c.state = Conn::Resolving;
        c.lookup = std::make_unique<HostLookup>(c.addr.host, c.addr.port);
        if (c.lookup->Done()) {
            Resolved(c);
            return;
        }
        c.lookup_watch = WatchFd(c.lookup->fd(), [this, h] {
            Conn* c = Find(h);
            if (!c || !c->lookup || !c->lookup->Done()) return;
            UnwatchFd(c->lookup_watch);
            c->lookup_watch = 0;
            Resolved(*c);
        });
    }

    void Resolved(Conn& c) {
        c.addrs = c.lookup->addresses();
        std::string why = c.lookup->error();
        c.lookup.reset();
        c.next_addr = 0;
        if (c.addrs.empty()) {
            AttemptFailed(c, why.c_str());
            return;
        }
        ConnectNext(c, nullptr);
    }

    // Tries the next address of the lookup; the last failure is the reason.
    void ConnectNext(Conn& c, const char* why) {
        while (c.next_addr < c.addrs.size()) {
            const SocketAddress& a = c.addrs[c.next_addr++];
            int s = socket(a.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (s < 0) {
                why = std::strerror(errno);
                continue;
            }
            int r = ::connect(s, reinterpret_cast<const sockaddr*>(&a.addr), a.len);
            if (r != 0 && errno != EINPROGRESS) {
                why = std::strerror(errno);
                ::close(s);
                continue;
            }
            c.sock = s;
            epoll_event ev{};
            ev.events = EPOLLOUT;
            ev.data.fd = s;
            epoll_ctl(c.epfd, EPOLL_CTL_ADD, s, &ev);
            c.state = Conn::Connecting;
            if (r == 0) Connected(c);
            return;
        }
        AttemptFailed(c, why ? why : "nessun indirizzo");
    }

    void CloseSocket(Conn& c) {
        if (c.sock < 0) return;
        epoll_ctl(c.epfd, EPOLL_CTL_DEL, c.sock, nullptr);
        ::close(c.sock);
        c.sock = -1;
    }

    void AttemptFailed(Conn& c, const char* why) {
        CancelAttempt(c);
        CloseSocket(c);
        c.state = Conn::Waiting;
        LogDown(c, why);
        int h = c.h;
        c.attempt_timer = LoopAfter(c.retry_ms, [this, h] {
            Conn* c = Find(h);
            if (!c) return;
            c->attempt_timer = 0;
            StartAttempt(*c);
        });
        c.retry_ms = std::min(c.retry_ms * 2, kLongestReconnectMs);
    }

    void LogDown(Conn& c, const char* why) {
        if (c.down_logged) return;
        c.down_logged = true;
        Log(LOG_ERR, "Porta seriale %s non disponibile (%s): nuovi tentativi di collegamento, al piu' ogni %d secondi\n",
            c.path.c_str(), why, kLongestReconnectMs / 1000);
    }

    void Connected(Conn& c) {
        if (c.attempt_timer) CancelOnce(c.attempt_timer);
        c.attempt_timer = 0;
        int one = 1;
        setsockopt(c.sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(c.sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        setsockopt(c.sock, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
        setsockopt(c.sock, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
        setsockopt(c.sock, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
        setsockopt(c.sock, IPPROTO_TCP, TCP_USER_TIMEOUT, &kDeadPeerMs, sizeof kDeadPeerMs);
        c.state = Conn::Up;
        c.up_since_ms = LoopNowMs();
        c.errors = 0;
        c.comport = false;
        c.heard = false;
        c.options.fill(0);
        c.ready = false;
        c.broken = false;
        c.tx.clear();
        c.held.clear();
        c.awaiting.clear();
        c.in.Restart(c.addr.telnet);
        if (c.addr.telnet) {
            for (unsigned char opt : {telnet::kOptionBinary, telnet::kOptionSga, rfc2217::kOption}) {
                c.options[opt] |= kOursAsked;
                Send(c, telnet::Negotiation(telnet::kWILL, opt));
                if (!WeWant(opt)) continue;
                c.options[opt] |= kHisAsked;
                Send(c, telnet::Negotiation(telnet::kDO, opt));
            }
            StartAnswerTimer(c);
        } else {
            MarkReady(c);
        }
        UpdateInterest(c);
        Flush(c);
    }

    void MarkReady(Conn& c) {
        if (c.ready) return;
        c.ready = true;
        if (c.down_logged) {
            c.down_logged = false;
            Log(LOG_WARNING, "Porta seriale %s di nuovo disponibile\n", c.path.c_str());
        } else if (!c.ever_up) {
            Log(LOG_NOTICE, "Porta seriale %s collegata\n", c.path.c_str());
        }
        c.ever_up = true;
        if (!c.held.empty()) SendData(c, c.held.data(), c.held.size());
        c.held.clear();
        Flush(c);
    }

    // The connection went: a hang-up of the line.
    void Lost(Conn& c, const char* why) {
        bool lasted = LoopNowMs() - c.up_since_ms >= kLongestReconnectMs;
        Disconnect(c);
        if (lasted) c.retry_ms = kFirstReconnectMs;
        AttemptFailed(c, why);
    }

    void Disconnect(Conn& c) {
        if (c.answer_timer) CancelOnce(c.answer_timer);
        c.answer_timer = 0;
        if (!c.held.empty())
            Log(LOG_ERR, "Porta seriale %s: collegamento perso prima delle impostazioni, %zu byte non inviati\n",
                c.path.c_str(), c.held.size());
        c.held.clear();
        CloseSocket(c);
        c.in.Restart(c.addr.telnet);  // what the connection left undecoded is not data
        c.tx.clear();
        c.awaiting.clear();
        c.errors = 0;
        c.state = Conn::Waiting;
        c.ready = false;
        QuietIfIdle(c);
    }

    // --- the socket

    void UpdateInterest(Conn& c) {
        if (c.sock < 0) return;
        epoll_event ev{};
        ev.data.fd = c.sock;
        if (c.state == Conn::Connecting) ev.events = EPOLLOUT;
        if (c.state == Conn::Up) {
            if (c.in.Room() > 0) ev.events |= EPOLLIN | EPOLLRDHUP;
            if (!c.tx.empty()) ev.events |= EPOLLOUT;
        }
        epoll_ctl(c.epfd, EPOLL_CTL_MOD, c.sock, &ev);
    }

    void OnSocket(int h) {
        Conn* c = Find(h);
        if (!c || c->sock < 0) return;
        epoll_event ev{};
        if (epoll_wait(c->epfd, &ev, 1, 0) <= 0) return;
        if (c->state == Conn::Connecting) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(c->sock, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                CloseSocket(*c);
                c->state = Conn::Resolving;
                ConnectNext(*c, std::strerror(err));
                return;
            }
            Connected(*c);
            return;
        }
        if (c->state != Conn::Up) return;
        if (ev.events & EPOLLOUT) Flush(*c);
        if (c->state != Conn::Up) return;
        if (ev.events & (EPOLLIN | EPOLLRDHUP)) {
            Receive(*c);
        } else if (ev.events & (EPOLLHUP | EPOLLERR)) {
            // Reported even while the queue is full and the socket not read.
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(c->sock, SOL_SOCKET, SO_ERROR, &err, &len);
            Lost(*c, err ? std::strerror(err) : "collegamento chiuso dal server");
        }
    }

    void Receive(Conn& c) {
        size_t room = c.in.Room();
        if (room == 0) {
            UpdateInterest(c);
            return;
        }
        char buf[kRxQueue];
        ssize_t r = ::recv(c.sock, buf, std::min(room, sizeof buf), MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (r <= 0) {
            Lost(c, r == 0 ? "collegamento chiuso dal server" : std::strerror(errno));
            return;
        }
        size_t before = c.in.Queued();
        c.in.Put(buf, size_t(r));
        AfterInput(c, before);
    }

    // After the decoder took bytes: its events, then the port's notice.
    // What came before a bad sequence is data like any other.
    void AfterInput(Conn& c, size_t queued_before) {
        if (c.state != Conn::Up) {
            QuietIfIdle(c);
            return;
        }
        telnet::Event e;
        while (!c.broken && c.state == Conn::Up && c.in.NextEvent(&e)) {
            if (e.kind == telnet::Event::Negotiation)
                Negotiate(c, e.verb, e.option);
            else if (e.option == rfc2217::kOption && (c.options[e.option] & kOurs))
                Answer(c, reinterpret_cast<const unsigned char*>(e.payload.data()), e.payload.size());
            // Any other subnegotiation is of an option not agreed: ignored.
        }
        if (c.state != Conn::Up) {
            QuietIfIdle(c);
            return;
        }
        if (c.in.bad()) Broken(c, c.in.bad_why());
        if (c.in.Queued() > queued_before || c.errors) Signal(c);
        QuietIfIdle(c);
        if (c.broken) {
            Log(LOG_WARNING, "Porta seriale %s: sequenza telnet non valida dal server (%s)\n", c.path.c_str(),
                c.broken_why.c_str());
            Lost(c, "sequenza telnet non valida");
            return;
        }
        if (c.tx.size() > kTxMax) {
            Lost(c, "il server non legge quanto gli viene inviato");
            return;
        }
        Flush(c);
    }

    void Send(Conn& c, const std::string& bytes) { c.tx += bytes; }

    void SendData(Conn& c, const char* p, size_t n) {
        if (c.addr.telnet)
            c.tx += telnet::Escape(p, n);
        else
            c.tx.append(p, n);
    }

    void Flush(Conn& c) {
        while (c.state == Conn::Up && !c.tx.empty()) {
            ssize_t w = ::send(c.sock, c.tx.data(), c.tx.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w > 0) {
                c.tx.erase(0, size_t(w));
                continue;
            }
            if (w < 0 && (errno == EAGAIN || errno == EINTR)) break;
            Lost(c, std::strerror(errno));
            return;
        }
        UpdateInterest(c);
    }

    // --- telnet

    void Broken(Conn& c, const std::string& why) {
        if (c.broken) return;
        c.broken = true;
        c.broken_why = why;
    }

    void Refuse(Conn& c, unsigned char verb, unsigned char opt, uint8_t once) {
        if (c.options[opt] & once) return;  // said once; a repeat gets no second answer
        c.options[opt] |= once;
        Send(c, telnet::Negotiation(verb, opt));
    }

    // One option request of the server, answered as telnet asks (no answer
    // to what confirms the state already held, so no loop of answers).
    void Negotiate(Conn& c, unsigned char verb, unsigned char opt) {
        c.heard = true;
        uint8_t& f = c.options[opt];
        switch (verb) {
        case telnet::kDO:
            if (!WeDo(opt)) {
                Refuse(c, telnet::kWONT, opt, kOursRefused);
                return;
            }
            if (f & kOurs) return;
            if (!(f & kOursAsked)) Send(c, telnet::Negotiation(telnet::kWILL, opt));
            f = uint8_t((f | kOurs) & ~kOursAsked);
            if (opt == rfc2217::kOption) ComPortAgreed(c);
            return;
        case telnet::kDONT: {
            bool was = f & (kOurs | kOursAsked);
            if (f & kOurs) Send(c, telnet::Negotiation(telnet::kWONT, opt));
            f = uint8_t(f & ~(kOurs | kOursAsked));
            if (opt == rfc2217::kOption && was) ComPortRefused(c);
            return;
        }
        case telnet::kWILL:
            if (!WeWant(opt)) {
                Refuse(c, telnet::kDONT, opt, kHisRefused);
                return;
            }
            if (f & kHis) return;
            if (!(f & kHisAsked)) Send(c, telnet::Negotiation(telnet::kDO, opt));
            f = uint8_t((f | kHis) & ~kHisAsked);
            return;
        case telnet::kWONT:
            if (f & kHis) Send(c, telnet::Negotiation(telnet::kDONT, opt));
            f = uint8_t(f & ~(kHis | kHisAsked));
            return;
        default: return;
        }
    }

    void ComPortAgreed(Conn& c) {
        c.comport = true;
        SendLineStateMask(c);
        if (c.has_dcb)
            SendSettings(c);
        else
            MarkReady(c);
    }

    // Agreed first, then withdrawn, or refused.
    void ComPortRefused(Conn& c) {
        c.comport = false;
        c.awaiting.clear();
        if (c.answer_timer) CancelOnce(c.answer_timer);
        c.answer_timer = 0;
        if (c.has_dcb) LogRefused(c, "il server non accetta le impostazioni della porta (RFC 2217)");
        MarkReady(c);
    }

    void SendLineStateMask(Conn& c) {
        for (const std::string& p : {rfc2217::ModemStateMaskPayload(), rfc2217::LineStateMaskPayload()})
            Send(c, telnet::Subnegotiation(rfc2217::kOption, p));
    }

    void SendSettings(Conn& c) {
        c.awaiting = rfc2217::SettingsFor(c.dcb);
        for (const rfc2217::Setting& s : c.awaiting) Send(c, telnet::Subnegotiation(rfc2217::kOption, s.payload));
        StartAnswerTimer(c);
    }

    // A server that says nothing at all to the negotiation is not a working
    // line: the connection is made again. One that negotiates but never
    // agrees to the COM-PORT option, or leaves settings unanswered, has not
    // taken them.
    void StartAnswerTimer(Conn& c) {
        if (c.answer_timer) CancelOnce(c.answer_timer);
        int h = c.h;
        c.answer_timer = LoopAfter(kAnswerMs, [this, h] {
            Conn* c = Find(h);
            if (!c) return;
            c->answer_timer = 0;
            if (!c->heard) {
                char why[120];
                std::snprintf(why, sizeof why, "tempo scaduto: nessuna risposta alla negoziazione telnet in %d secondi",
                              kAnswerMs / 1000);
                Lost(*c, why);
                return;
            }
            if (!c->comport) {
                if (c->has_dcb) LogRefused(*c, "il server non accetta le impostazioni della porta (RFC 2217)");
                MarkReady(*c);
                return;
            }
            for (const rfc2217::Setting& s : c->awaiting) {
                char what[120];
                std::snprintf(what, sizeof what, "il server non ha confermato %s %s",
                              rfc2217::SettingName(s.command), rfc2217::ValueText(s.command, s.value).c_str());
                LogRefused(*c, what, s.command == rfc2217::kSetBaudRate ? IE_BAUDRATE : IE_HARDWARE);
            }
            c->awaiting.clear();
            MarkReady(*c);
        });
    }

    // The texts of a setting a local port refuses, then what the server did.
    void LogRefused(Conn& c, const char* what, int code = IE_HARDWARE) {
        Log(LOG_ERR, "Errore di Apertura SetCommState:%u \n", unsigned(uint16_t(code)));
        Log(LOG_ERR, "%s: %s\n", c.path.c_str(), std::strerror(EINVAL));
        Log(LOG_ERR, "Porta seriale %s: %s\n", c.path.c_str(), what);
    }

    void Answer(Conn& c, const unsigned char* p, size_t n) {
        rfc2217::Answer a = rfc2217::ParseAnswer(p, n);
        switch (a.kind) {
        case rfc2217::Answer::Malformed:
            Broken(c, "risposta COM-PORT di " + std::to_string(n) + " byte");
            return;
        case rfc2217::Answer::LineState:
            c.errors |= rfc2217::ErrorBits((unsigned char)a.value);
            return;
        case rfc2217::Answer::Setting: {
            auto it = std::find_if(c.awaiting.begin(), c.awaiting.end(),
                                   [&](const rfc2217::Setting& s) { return s.command == a.command; });
            if (it == c.awaiting.end()) return;  // a repeat, or not asked
            if (it->value != a.value) {
                char what[160];
                std::snprintf(what, sizeof what, "il server ha impostato %s %s invece di %s",
                              rfc2217::SettingName(a.command), rfc2217::ValueText(a.command, a.value).c_str(),
                              rfc2217::ValueText(a.command, it->value).c_str());
                LogRefused(c, what, a.command == rfc2217::kSetBaudRate ? IE_BAUDRATE : IE_HARDWARE);
            }
            c.awaiting.erase(it);
            if (c.awaiting.empty()) {
                if (c.answer_timer) CancelOnce(c.answer_timer);
                c.answer_timer = 0;
                MarkReady(c);
            }
            return;
        }
        default: return;
        }
    }

    std::map<int, std::unique_ptr<Conn>> conns_;
    int next_h_ = 0;
};

RemoteLine& RemoteLine::RemoteCommLineImpl() {
    static RemoteLine line;
    return line;
}

}  // namespace

CommLine& RemoteCommLine() { return RemoteLine::RemoteCommLineImpl(); }

}  // namespace platform
