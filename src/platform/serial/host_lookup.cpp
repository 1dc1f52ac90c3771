/*
 * Turns a host and port into socket addresses without holding up the caller for DNS. The
 * constructor tries the host as a numeric address and finishes at once if it is one; otherwise a
 * detached thread resolves the name, stores the outcome under the mutex and writes a byte to a
 * pipe. Object and thread share the state, so either may go first.
 */
#include "platform/serial/host_lookup.h"

#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

namespace platform {

struct HostLookup::State {
    std::mutex mutex;
    bool done = false;
    std::vector<SocketAddress> found;
    std::string error;
    int pipe[2] = {-1, -1};
    // Runs when the last owner lets go. The read end thus stays open until the thread has written,
    // even if the lookup was abandoned, and the write cannot raise SIGPIPE.
    ~State() {
        for (int fd : pipe)
            if (fd >= 0) ::close(fd);
    }
};

namespace {

// Returns 0 or the getaddrinfo error code.
int Resolve(const std::string& host, const std::string& port, int flags, std::vector<SocketAddress>* out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags | AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    int r = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (r != 0) return r;
    for (addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SocketAddress s;
        std::memcpy(&s.addr, a->ai_addr, a->ai_addrlen);
        s.len = a->ai_addrlen;
        out->push_back(s);
    }
    freeaddrinfo(list);
    return 0;
}

}  // namespace

HostLookup::HostLookup(const std::string& host, const std::string& port) : state_(std::make_shared<State>()) {
    std::vector<SocketAddress> found;
    // A numeric address needs no resolver and no thread. (Without
    // AI_ADDRCONFIG, so that 127.0.0.1 and ::1 work on a host with loopback alone.)
    addrinfo hints{};
    // One socket type, or getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    // Failure here just means that the host is not numeric; the error is dropped and the name goes
    // to the resolver.
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) == 0) {
        for (addrinfo* a = list; a; a = a->ai_next) {
            if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
            SocketAddress s;
            std::memcpy(&s.addr, a->ai_addr, a->ai_addrlen);
            s.len = a->ai_addrlen;
            found.push_back(s);
        }
        freeaddrinfo(list);
        state_->found = found;
        state_->done = true;
        return;
    }
    if (pipe2(state_->pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        state_->error = std::strerror(errno);
        state_->done = true;
        return;
    }
    std::shared_ptr<State> st = state_;
    // Everything is captured by value: the constructor's arguments may be gone before the thread
    // reads them.
    std::thread([st, host, port] {
        std::vector<SocketAddress> addrs;
        int r = Resolve(host, port, 0, &addrs);
        // Locked only after Resolve has returned, so Done() never waits for the resolver.
        std::lock_guard<std::mutex> lock(st->mutex);
        st->found = addrs;
        if (r != 0) st->error = gai_strerror(r);
        st->done = true;
        char c = 1;
        // Written after done is set, so whoever the pipe wakes finds the result complete.
        ssize_t n = ::write(st->pipe[1], &c, 1);
        (void)n;
    }).detach();
}

HostLookup::~HostLookup() = default;

// Needs no lock: the pipe is set before the thread starts and does not change afterwards.
int HostLookup::fd() const { return state_->pipe[0]; }

bool HostLookup::Done() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->done;
}

std::vector<SocketAddress> HostLookup::addresses() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->found;
}

std::string HostLookup::error() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->error.empty() && state_->found.empty() && state_->done ? "no address" : state_->error;
}

}  // namespace platform
