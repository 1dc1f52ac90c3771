/*
 * An in-memory serial line with one open at a time: received bytes and error bits are put in by
 * hand, and written bytes collect in sent. A pipe gives the loop a descriptor to watch: Arrive,
 * Fault and Unplug write a byte to make it readable, and it is emptied once no received bytes are
 * left. After Unplug, opening, settings, reads and writes fail until Plug.
 */
#include "platform/serial/comm_fake.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {

FakeCommLine::FakeCommLine() {
    if (pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) pipe_[0] = pipe_[1] = -1;
}

FakeCommLine::~FakeCommLine() {
    if (pipe_[0] >= 0) ::close(pipe_[0]);
    if (pipe_[1] >= 0) ::close(pipe_[1]);
}

void FakeCommLine::Signal() {
    char c = 1;
    // A full pipe refuses the byte without blocking, which loses nothing: it is readable already.
    ssize_t n = ::write(pipe_[1], &c, 1);
    (void)n;
}

void FakeCommLine::Drain() {
    char buf[64];
    while (::read(pipe_[0], buf, sizeof buf) > 0) {
    }
}

void FakeCommLine::Arrive(const std::string& bytes) {
    rx_ += bytes;
    Signal();
}

void FakeCommLine::Fault(unsigned error_word) {
    errors_ |= error_word;
    Signal();
}

void FakeCommLine::Unplug() {
    gone_ = true;
    Signal();  // a hang-up is readable
}

void FakeCommLine::Plug() {
    gone_ = false;
    rx_.clear();
    rx_at_ = 0;
    errors_ = 0;
    Drain();
}

int FakeCommLine::Open(const char*) {
    if (gone_) return -ENOENT;
    if (is_open) return -EBUSY;
    is_open = true;
    ++opens;
    return 0;
}

int FakeCommLine::Apply(int, const DCB& dcb, int* err) {
    if (gone_) {
        *err = EIO;
        return IE_HARDWARE;
    }
    if (apply_error) {
        *err = EINVAL;
        return apply_error;
    }
    applied = dcb;
    flow_dropped = false;
    return 0;
}

int FakeCommLine::Read(int, void* buf, int n) {
    if (gone_) return -1;
    // Taken from the front by a position, not by erasing: a long stream
    // read in batches would cost its whole length a batch.
    int k = std::min<int>(n, int(rx_.size() - rx_at_));
    std::memcpy(buf, rx_.data() + rx_at_, size_t(k));
    rx_at_ += size_t(k);
    // With 10 bytes queued, reads of 4 take 4, 4 and 2, and only the last empties the pipe.
    if (rx_at_ == rx_.size()) {
        rx_.clear();
        rx_at_ = 0;
        Drain();
    }
    return k;
}

int FakeCommLine::Write(int, const void* buf, int n) {
    if (gone_) return -1;
    if (output_held) return 0;
    if (chunk_ > 0) {
        // Every other call takes nothing, so WriteComm must wait and resume: with chunk_ 4, 10
        // bytes go as 4, 4 and 2 with a 0 between.
        stall_next_ = !stall_next_;
        if (!stall_next_) return 0;  // would block
        n = std::min(n, chunk_);
    }
    sent.append(static_cast<const char*>(buf), size_t(n));
    return n;
}

bool FakeCommLine::WaitWritable(int, int ms) {
    if (output_held) TheLoopClock().SleepFor(ms);  // the wait a real line would block
    return !gone_ && !output_held;
}

bool FakeCommLine::DropOutputFlowControl(int) {
    // Succeeds at most once per Apply; at a later stall WriteComm gives up.
    if (!applied.fRtsflow || flow_dropped) return false;
    flow_dropped = true;
    output_held = false;
    return true;
}

unsigned FakeCommLine::TakeErrors(int) {
    unsigned e = errors_;
    errors_ = 0;
    // Draining while bytes are queued would leave them without a notice.
    if (rx_.empty()) Drain();
    return e;
}

void FakeCommLine::FlushInput(int) {
    rx_.clear();
    rx_at_ = 0;
    ++flushes;
    Drain();
}

void FakeCommLine::FlushOutput(int) {}

int FakeCommLine::PollFd(int) { return pipe_[0]; }

void FakeCommLine::Close(int) { is_open = false; }

}  // namespace platform
