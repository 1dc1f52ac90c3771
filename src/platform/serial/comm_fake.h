// A line for tests: bytes, line faults, short writes and an unplugged
// device on demand, with a real descriptor for the loop to watch. One
// device at a time; any path opens it.
#pragma once

#include "platform/serial/comm.h"

#include <string>

namespace platform {

class FakeCommLine : public CommLine {
public:
    FakeCommLine();
    ~FakeCommLine() override;
    FakeCommLine(const FakeCommLine&) = delete;
    FakeCommLine& operator=(const FakeCommLine&) = delete;

    // What the line delivers next; the watch fires.
    void Arrive(const std::string& bytes);
    // Line-error bits the next error read reports; the watch fires.
    void Fault(unsigned error_word);
    // The device goes away (reads and writes fail, opens fail) / comes back.
    void Unplug();
    void Plug();
    // At most n bytes taken per write, and every other write takes none
    // (0: no limit).
    void SetWriteChunk(int n) { chunk_ = n; }
    // Output held as by a CTS line that never comes up, until flow control
    // is dropped.
    bool output_held = false;
    bool cts_down = false;      // what the CTS line reads
    bool flow_dropped = false;  // output flow control was dropped

    int apply_error = 0;   // non-zero: Apply fails with this IE_ code
    std::string sent;      // every byte written, in order
    DCB applied{};         // the last settings applied
    int opens = 0;         // successful opens
    int flushes = 0;       // receive-queue discards
    bool is_open = false;
    DeviceIdentity identity;  // who the device is (change it while unplugged)

    int Open(const char* path) override;
    int Apply(int h, const DCB& dcb, int* err) override;
    int Read(int h, void* buf, int n) override;
    int Write(int h, const void* buf, int n) override;
    bool WaitWritable(int h, int ms) override;
    unsigned TakeErrors(int h) override;
    int InQueue(int) override { return gone_ ? 0 : int(rx_.size() - rx_at_); }
    DeviceIdentity Identify(int) override { return identity; }
    bool IdentifyPath(const char*, DeviceIdentity* out) override {
        if (gone_) return false;
        *out = identity;
        return true;
    }
    bool CtsDown(int) override { return cts_down; }
    bool DropOutputFlowControl(int h) override;
    void FlushInput(int h) override;
    void FlushOutput(int h) override;
    int PollFd(int h) override;
    void Close(int h) override;

private:
    void Signal();
    void Drain();
    int pipe_[2] = {-1, -1};
    std::string rx_;
    size_t rx_at_ = 0;  // bytes of rx_ already read
    unsigned errors_ = 0;
    bool gone_ = false;
    int chunk_ = 0;
    bool stall_next_ = false;
};

}  // namespace platform
