// A qemu guest that runs the driver on the kernel's own serial drivers: the
// 16550 UART (ttyS1) and the emulated FTDI adapter (ttyUSBn). The guest
// (scripts/qemu-guest.sh) runs the share's guest.sh and powers off; the
// share is a directory of the host, so the test reads what the driver wrote.
#pragma once

#include "support/process.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class Guest {
public:
    // Builds the guest from the built driver; empty, or why it cannot run
    // here (no qemu, no packages).
    static std::string Prepare();

    // Starts qemu with the share and the given device options.
    Guest(const std::string& share, const std::vector<std::string>& devices);
    ~Guest();

    // Waits until the guest is up and its share mounted; false (with the
    // console's end in *why) when it does not boot.
    bool WaitUp(int timeout_ms, std::string* why);
    // Waits for the guest to power off; its exit code, or -1.
    int WaitOff(int timeout_ms);
    // A command to qemu's monitor; its answer.
    std::string Monitor(const std::string& command);
    std::string Console();
    // qemu's trace lines (standard error).
    std::string Trace() { return qemu_->Stderr(); }

private:
    std::string share_, monitor_;
    std::unique_ptr<Process> qemu_;
};

// Waits until pred() holds, polling; false at the time-out.
bool WaitFor(const std::function<bool()>& pred, int timeout_ms);
// Whether the file holds the text.
bool FileHas(const std::string& path, const std::string& text);
