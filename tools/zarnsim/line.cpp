/*
 * Moves bytes between the simulator and the driver over one Line, which an open function has to
 * fill first. The descriptor is non-blocking, so idle time is spent in WaitOnLine, not in a read
 * or write. Outgoing pieces get a due time in QueueWrite, wait in line.out and leave in order
 * through FlushDue, while ReadAvailable collects the incoming side. On a pseudo-terminal
 * PeerPresent also decides whether the queue may move.
 */
#include "line.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace sim {

namespace {

// cfmakeraw already clears ISTRIP and IXON; IXOFF and INPCK are the additions. VMIN = 1 makes an
// idle non-blocking line give EAGAIN; with VMIN = 0, read() could return 0, which ReadAvailable
// reports as end of line.
void MakeRaw(termios& t) {
    cfmakeraw(&t);
    t.c_iflag &= ~(ISTRIP | IXON | IXOFF | INPCK);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

// B0 doubles as "unsupported": in termios it means hang up, so no usable rate is lost, and
// OpenDeviceLine refuses it.
speed_t BaudConstant(long baud) {
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
    }
}

}  // namespace

int OpenPtyLine(Line& line, std::string* err) {
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    // The slave can be opened only after grantpt and unlockpt. The message is built before
    // close(), which could overwrite errno.
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
        *err = std::string("cannot open a pseudo-terminal: ") + strerror(errno);
        if (m >= 0) close(m);
        return -1;
    }
    const char* name = ptsname(m);
    if (!name) {
        *err = "cannot name the pseudo-terminal's slave";
        close(m);
        return -1;
    }
    line.path = name;
    fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
    line.fd = m;
    line.is_pty = true;
    return 0;
}

int OpenDeviceLine(Line& line, const std::string& device, const std::string& settings, std::string* err) {
    long baud = 0, bits = 0, stop = 0;
    char parity = 0;
    if (sscanf(settings.c_str(), "%ld , %c , %ld , %ld", &baud, &parity, &bits, &stop) != 4 ||
        BaudConstant(baud) == B0 || (bits != 7 && bits != 8) || (stop != 1 && stop != 2) ||
        !strchr("NnOoEeMmSs", parity)) {
        *err = "device settings must read BAUD,PARITY,DATABITS,STOPBITS (for example 9600,E,7,1), not '" + settings + "'";
        return -1;
    }
    int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *err = "cannot open " + device + ": " + strerror(errno);
        return -1;
    }
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        *err = device + " is not a serial device: " + strerror(errno);
        close(fd);
        return -1;
    }
    MakeRaw(t);
    // The old character format is cleared first because the bits below are only OR-ed in; parity N
    // relies on PARENB being off here.
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    t.c_cflag |= (bits == 7 ? CS7 : CS8) | CLOCAL | CREAD | CRTSCTS;
    if (stop == 2) t.c_cflag |= CSTOPB;
    switch (parity) {
    case 'O': case 'o': t.c_cflag |= PARENB | PARODD; break;
    case 'E': case 'e': t.c_cflag |= PARENB; break;
    // With CMSPAR the parity bit is constant: 1 (mark) with PARODD, 0 (space) without it.
    case 'M': case 'm': t.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case 'S': case 's': t.c_cflag |= PARENB | CMSPAR; break;
    default: break;
    }
    cfsetispeed(&t, BaudConstant(baud));
    cfsetospeed(&t, BaudConstant(baud));
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        *err = "cannot set " + device + " to " + settings + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    tcflush(fd, TCIOFLUSH);
    line.fd = fd;
    line.path = device;
    line.is_pty = false;
    return 0;
}

void CloseLine(Line& line) {
    if (line.fd >= 0) close(line.fd);
    line.fd = -1;
}

bool PeerPresent(const Line& line) {
    if (!line.is_pty) return true;
    // No events are requested, since poll() reports POLLHUP regardless; a result of 0 means no
    // hang-up.
    pollfd p{line.fd, 0, 0};
    return poll(&p, 1, 0) == 0 || !(p.revents & POLLHUP);
}

void WaitOnLine(Line& line, int timeout_ms, bool want_write) {
    pollfd p{line.fd, short(POLLIN | (want_write ? POLLOUT : 0)), 0};
    int n = poll(&p, 1, timeout_ms);
    // POLLHUP ends poll() at once, so a caller's loop would spin. If POLLIN is set too, there are
    // bytes left to read and the sleep is skipped.
    if (n > 0 && (p.revents & POLLHUP) && !(p.revents & POLLIN)) {
        // Nobody on the slave: wait the time out rather than spin.
        struct timespec ts{timeout_ms / 1000, long(timeout_ms % 1000) * 1000000L};
        nanosleep(&ts, nullptr);
    }
}

// Delays add up from piece to piece: starting at 1000 ms, delays of 0, 20 and 5 fall due at 1000,
// 1020 and 1025. An empty piece is skipped together with its delay.
void QueueWrite(Line& line, const std::vector<Piece>& pieces) {
    int64_t t = NowMs();
    // A new message starts after everything already queued.
    if (!line.out.empty()) t = std::max(t, line.out.back().not_before);
    t = std::max(t, line.hold_until);
    for (const Piece& p : pieces) {
        if (p.bytes.empty()) continue;
        t += p.delay_ms;
        line.out.push_back({p.bytes, t});
    }
}

int FlushDue(Line& line) {
    if (!line.out.empty() && !PeerPresent(line)) return 20;  // no driver yet: hold everything
    while (!line.out.empty()) {
        Line::Queued& q = line.out.front();
        int64_t now = NowMs();
        if (q.not_before > now) return int(q.not_before - now);
        ssize_t n = write(line.fd, q.bytes.data(), q.bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return 0;  // EAGAIN, or a line that went away: wait for writability
        }
        line.bytes_written += n;
        line.last_write_ms = now;
        // After a partial write the rest stays at the front with its old due time, so it goes out
        // next and the byte order holds.
        if (size_t(n) < q.bytes.size()) {
            q.bytes.erase(0, size_t(n));
            return 0;
        }
        line.out.pop_front();
    }
    return -1;
}

bool ReadAvailable(Line& line, std::string* bytes) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(line.fd, buf, sizeof buf);
        if (n > 0) {
            bytes->append(buf, size_t(n));
            line.bytes_read += n;
            line.last_read_ms = NowMs();
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        // EAGAIN: nothing more now. EIO on a pty master: nobody has the
        // slave open, which cannot happen while we keep it; treat as empty.
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EIO;
    }
}

// On a real device only the local queue is dropped; bytes already given to write() still go out.
void DiscardPending(Line& line) {
    line.out.clear();
    if (line.is_pty) tcflush(line.fd, TCOFLUSH);
}

}  // namespace sim
