// The termios line: a tty device in raw mode, non-blocking, with the line
// errors taken from the kernel's counters.
#include "platform/serial/comm.h"
#include "platform/serial/comm_baud.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <map>

namespace platform {
namespace {

speed_t SpeedConstant(uint32_t rate) {
    switch (rate) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B0;
    }
}

// A pseudo-terminal has no character format: it stays at 8 bits without
// parity whatever is asked. tcsetattr fails with EINVAL when none of the
// changes asked could be made, so a pseudo-terminal that already holds every
// other setting (a driver started again on the line it left) refuses the
// format alone. That line is as set as it can be.
bool HoldsAllButFormat(int fd, const termios& want) {
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || major(st.st_rdev) < 136 || major(st.st_rdev) > 143)
        return false;  // not a pseudo-terminal's slave (Unix98 majors 136 to 143)
    termios now{};
    if (tcgetattr(fd, &now) != 0) return false;
    const tcflag_t format = CSIZE | PARENB | PARODD | CMSPAR;
    return now.c_iflag == want.c_iflag && now.c_oflag == want.c_oflag && now.c_lflag == want.c_lflag &&
           (now.c_cflag & ~format) == (want.c_cflag & ~format) && cfgetispeed(&now) == cfgetispeed(&want) &&
           cfgetospeed(&now) == cfgetospeed(&want) && now.c_cc[VMIN] == want.c_cc[VMIN] &&
           now.c_cc[VTIME] == want.c_cc[VTIME];
}

class TermiosLine : public CommLine {
public:
    int Open(const char* path) override {
        int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return -errno;
        if (!isatty(fd)) {
            ::close(fd);
            return -ENOTTY;
        }
        // Nobody else may use the line while the driver talks on it: the
        // flock is the mark terminal programs honour, root included.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int e = errno == EWOULDBLOCK ? EBUSY : errno;
            ::close(fd);
            return -e;
        }
        ioctl(fd, TIOCEXCL);
        LineCounters& lc = counters_[fd];
        lc = LineCounters{};
        ReadCounters(fd, lc, lc.last);
        return fd;
    }

    int Apply(int fd, const DCB& dcb, int* err) override {
        termios t{};
        if (tcgetattr(fd, &t) != 0) {
            *err = errno;
            return IE_HARDWARE;
        }
        cfmakeraw(&t);
        // Every byte as it arrives: no parity marking, no stripping, no
        // software flow control; a bad byte is reported by the error word.
        t.c_iflag &= ~(IGNPAR | INPCK | PARMRK | ISTRIP | IXON | IXOFF | IXANY | IGNBRK | BRKINT);
        t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
        t.c_cflag |= CREAD | CLOCAL | (dcb.ByteSize == 7 ? CS7 : CS8);
        switch (dcb.Parity) {
        case ODDPARITY: t.c_cflag |= PARENB | PARODD; break;
        case EVENPARITY: t.c_cflag |= PARENB; break;
        case MARKPARITY: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
        case SPACEPARITY: t.c_cflag |= PARENB | CMSPAR; break;
        default: break;
        }
        if (dcb.StopBits == TWOSTOPBITS) t.c_cflag |= CSTOPB;
        if (dcb.fRtsflow) t.c_cflag |= CRTSCTS;
        t.c_cc[VMIN] = 1;  // with O_NONBLOCK: "nothing yet" is EAGAIN, end of file is 0
        t.c_cc[VTIME] = 0;
        speed_t speed = SpeedConstant(dcb.BaudRate);
        bool exact = speed == B0;
        if (exact) speed = B38400;  // replaced below by the exact rate
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        if (tcsetattr(fd, TCSANOW, &t) != 0 && !(errno == EINVAL && HoldsAllButFormat(fd, t))) {
            *err = errno;
            return IE_HARDWARE;
        }
        if (exact) {
            int e = SetExactBaudRate(fd, dcb.BaudRate);
            if (e != 0) {
                *err = e;
                return IE_BAUDRATE;
            }
        }
        return 0;
    }

    int Read(int fd, void* buf, int n) override {
        ssize_t r = ::read(fd, buf, size_t(n));
        if (r > 0) return int(r);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
        return -1;  // end of file (hang-up) or EIO: the device is gone
    }

    int Write(int fd, const void* buf, int n) override {
        ssize_t w = ::write(fd, buf, size_t(n));
        if (w >= 0) return int(w);
        if (errno == EAGAIN || errno == EINTR) return 0;
        return -1;
    }

    bool WaitWritable(int fd, int ms) override {
        pollfd p{fd, POLLOUT, 0};
        int r = poll(&p, 1, ms);
        return r > 0;  // POLLHUP/POLLERR too: the next write reports them
    }

    unsigned TakeErrors(int fd) override {
        auto it = counters_.find(fd);
        if (it == counters_.end() || it->second.none) return 0;
        serial_icounter_struct now;
        ReadCounters(fd, it->second, now);
        serial_icounter_struct& was = it->second.last;
        unsigned e = 0;
        if (now.buf_overrun != was.buf_overrun) e |= CE_RXOVER;
        if (now.overrun != was.overrun) e |= CE_OVERRUN;
        if (now.parity != was.parity) e |= CE_RXPARITY;
        if (now.frame != was.frame) e |= CE_FRAME;
        if (now.brk != was.brk) e |= CE_BREAK;
        was = now;
        return e;
    }

    DeviceIdentity Identify(int fd) override {
        struct stat st{};
        if (fstat(fd, &st) != 0) return DeviceIdentity{};
        return IdentifyCharDevice(st.st_rdev);
    }

    bool IdentifyPath(const char* path, DeviceIdentity* out) override {
        struct stat st{};
        if (stat(path, &st) != 0 || !S_ISCHR(st.st_mode)) return false;  // the open says why
        *out = IdentifyCharDevice(st.st_rdev);
        return true;
    }

    int InQueue(int fd) override {
        int n = 0;
        return ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? n : 0;
    }

    bool CtsDown(int fd) override {
        int bits = 0;
        return ioctl(fd, TIOCMGET, &bits) == 0 && !(bits & TIOCM_CTS);
    }

    bool DropOutputFlowControl(int fd) override {
        termios t{};
        if (tcgetattr(fd, &t) != 0 || !(t.c_cflag & CRTSCTS)) return false;
        t.c_cflag &= ~CRTSCTS;
        if (tcsetattr(fd, TCSANOW, &t) != 0) return false;
        int rts = TIOCM_RTS;
        ioctl(fd, TIOCMBIS, &rts);  // the peer may go on sending
        return true;
    }

    void FlushInput(int fd) override { tcflush(fd, TCIFLUSH); }
    void FlushOutput(int fd) override { tcflush(fd, TCOFLUSH); }
    int PollFd(int fd) override { return fd; }

    void Close(int fd) override {
        counters_.erase(fd);
        ioctl(fd, TIOCNXCL);  // a line we let go of may be opened again, by us too
        ::close(fd);
    }

private:
    struct LineCounters {
        serial_icounter_struct last{};
        bool none = false;  // the device keeps no counters: it is not asked again
    };

    // The kernel's counters into c. A device without them (a pseudo-terminal
    // answers ENOTTY, and always will) reads as all zero from then on, as a
    // failed reading does.
    static void ReadCounters(int fd, LineCounters& lc, serial_icounter_struct& c) {
        c = serial_icounter_struct{};
        if (lc.none) return;
        if (ioctl(fd, TIOCGICOUNT, &c) != 0) {
            if (errno == ENOTTY) lc.none = true;
            c = serial_icounter_struct{};
        }
    }

    std::map<int, LineCounters> counters_;
};

}  // namespace

CommLine& TermiosCommLine() {
    static TermiosLine line;
    return line;
}

}  // namespace platform
