/*
 * Opens a pseudo-terminal in raw mode and gives tests complete writes and timed reads on its
 * master end. The constructor makes the master non-blocking, so Write and ReadLoop wait in poll,
 * where a time limit applies. The public read methods share ReadLoop and differ only in the stop
 * condition they hand it.
 */
#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

Pty::Pty() {
    char name[256];
    int slave = -1;
    if (openpty(&master_, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    termios tio;
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    tcgetattr(master_, &tio);
    cfmakeraw(&tio);
    tcsetattr(master_, TCSANOW, &tio);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    // Close-on-exec keeps a program started by the test from inheriting either end; it has to open
    // the slave by path.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    slave_keep_ = slave;
    slave_path_ = name;
}

Pty::~Pty() {
    if (master_ >= 0) close(master_);
    if (slave_keep_ >= 0) close(slave_keep_);
}

void Pty::Write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = write(master_, bytes.data() + done, bytes.size() - done);
        if (w > 0) {
            done += size_t(w);
        } else {
            pollfd p{master_, POLLOUT, 0};
            poll(&p, 1, 100);
        }
    }
}

static std::string ReadLoop(int fd, int timeout_ms, const std::function<bool(const std::string&)>& until) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Tested before the deadline, so text that completes the condition at the last moment
        // still counts.
        if (until && until(got)) return got;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return got;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) continue;
        char buf[4096];
        ssize_t r = read(fd, buf, sizeof buf);
        if (r > 0) got.append(buf, size_t(r));
    }
}

std::string Pty::ReadUntil(bool (*until)(const std::string&), int timeout_ms) {
    return ReadLoop(master_, timeout_ms, until);
}

std::string Pty::ReadUntilSuffix(const std::string& suffix, int timeout_ms) {
    // The suffix must end everything read so far: for "OK", one read that brings "OK\r" does not
    // match and reading goes on.
    return ReadLoop(master_, timeout_ms, [&](const std::string& s) {
        return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
}

// The exclusive mark belongs to the terminal, not to one descriptor, so the slave kept open here
// can lift it.
void Pty::ClearExclusive() { ioctl(slave_keep_, TIOCNXCL); }

std::string Pty::ReadFor(int timeout_ms) { return ReadLoop(master_, timeout_ms, nullptr); }
