/*
 * Plays the server end of a telnet serial-port link (RFC 2217) on loopback, with one scripted
 * conversation per accepted connection. A background thread accepts connections and runs the
 * matching script to its end before accepting the next, so scripts never overlap. A script works
 * through a ServerConn, whose reads append to one buffer that stop conditions and the
 * subnegotiation parser rescan from the start. That buffer reaches received(), under the mutex,
 * only after the script has returned.
 */
#include "scripted_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>

namespace {

constexpr char IAC = char(255), SB = char(250), SE = char(240), WILL = char(251), DO = char(253);
constexpr char kComPort = 44;

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Doubles a 255 inside the payload, because a lone one would start a telnet command: payload 1,
// 255 goes out as 255 250 44 1 255 255 255 240.
std::string ComPortSub(const std::string& payload) {
    std::string s = {IAC, SB, kComPort};
    for (char c : payload) {
        s += c;
        if (c == IAC) s += IAC;
    }
    return s + std::string{IAC, SE};
}

std::vector<std::string> ComPortSubs(const std::string& t) {
    std::vector<std::string> subs;
    for (size_t i = 0; i + 2 < t.size(); ++i) {
        if (t[i] != IAC) continue;
        // An escaped pair is data; skipping both bytes keeps the second from being taken for the
        // start of a command.
        if (t[i + 1] == IAC) {
            ++i;
            continue;
        }
        if (t[i + 1] != SB || t[i + 2] != kComPort) continue;
        std::string p;
        size_t j = i + 3;
        for (; j + 1 < t.size(); ++j) {
            if (t[j] == IAC && t[j + 1] == IAC) {
                p += IAC;
                ++j;
            } else if (t[j] == IAC && t[j + 1] == SE) {
                break;
            } else {
                p += t[j];
            }
        }
        if (j + 1 >= t.size()) break;  // not complete yet
        subs.push_back(p);
        // Leaves i on the closing SE, so the loop's increment resumes just after it.
        i = j + 1;
    }
    return subs;
}

void ServerConn::Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (w <= 0) return;
        done += size_t(w);
    }
}

// Tests the condition before reading, so bytes buffered by an earlier call can satisfy it at once.
bool ServerConn::ReadUntil(const std::function<bool(const std::string&)>& done, int timeout_ms) {
    int64_t deadline = NowMs() + timeout_ms;
    while (!done(in_)) {
        int left = int(deadline - NowMs());
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        // A timeout or an interrupted poll loops back, where the remaining time is recomputed from
        // the fixed deadline.
        if (poll(&p, 1, left) <= 0) continue;
        char buf[4096];
        ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
        if (r <= 0) return done(in_);
        in_.append(buf, size_t(r));
    }
    return true;
}

void ServerConn::ReadUntilClosed(int timeout_ms) {
    int64_t deadline = NowMs() + timeout_ms;
    for (;;) {
        int left = int(deadline - NowMs());
        if (left <= 0) return;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) continue;
        char buf[4096];
        ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
        if (r <= 0) return;
        in_.append(buf, size_t(r));
    }
}

// Waits until commands 1 to 5 have each arrived at least once, then answers them in arrival order,
// repeats included. Without a change function the requested values are echoed.
bool ServerConn::Negotiate(const std::function<uint32_t(unsigned char, uint32_t)>& change) {
    Send({IAC, DO, kComPort, IAC, WILL, 0, IAC, DO, 0});
    auto settings = [](const std::string& in) {
        std::set<int> seen;
        for (const std::string& p : ComPortSubs(in))
            if (!p.empty() && p[0] >= 1 && p[0] <= 5) seen.insert(p[0]);
        return seen.size() == 5;
    };
    if (!ReadUntil(settings, 10000)) return false;
    for (const std::string& p : ComPortSubs(in_)) {
        if (p.empty() || p[0] < 1 || p[0] > 5) continue;
        unsigned char cmd = (unsigned char)p[0];
        uint32_t v = 0;
        // Big-endian: bytes 0, 0, 37, 128 give 37 * 256 + 128 = 9600.
        for (size_t i = 1; i < p.size(); ++i) v = v << 8 | (unsigned char)p[i];
        if (change) v = change(cmd, v);
        std::string answer(1, char(cmd + 100));
        if (cmd == 1)
            for (int shift = 24; shift >= 0; shift -= 8) answer += char((v >> shift) & 0xFF);
        else
            answer += char(v);
        Send(ComPortSub(answer));
    }
    return true;
}

ScriptedServer::ScriptedServer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back.
    socklen_t len = sizeof a;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listen_fd_, 8) == 0 &&
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
}

ScriptedServer::~ScriptedServer() {
    // The thread must be joined before the socket it polls is closed.
    Stop();
    close(listen_fd_);
}

// An idle loop notices the flag within about 20 ms, but a running script has to return first.
void ScriptedServer::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

std::string ScriptedServer::received(size_t k) {
    std::lock_guard<std::mutex> lock(mutex_);
    return k < received_.size() ? received_[k] : std::string();
}

void ScriptedServer::Run() {
    std::vector<int> held;
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        size_t k = size_t(accepted_++);
        if (k >= scripts_.size()) {
            // Connections beyond the last script stay open and unread until Run ends, so the
            // client sees a silent peer, not a hang-up.
            held.push_back(fd);
            continue;
        }
        ServerConn conn(fd);
        scripts_[k](conn);
        close(fd);
        std::lock_guard<std::mutex> lock(mutex_);
        if (received_.size() <= k) received_.resize(k + 1);
        received_[k] = conn.received();
    }
    for (int fd : held) close(fd);
}
