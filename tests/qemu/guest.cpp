/*
 * Runs qemu as a child process and lets a test follow it from the host. The constructor starts
 * qemu with the share directory mounted in the guest, its console written to a file there and its
 * monitor on a unix socket beside it. Console text is thus read back as a file, while commands go
 * over a fresh socket connection each time. Waiting for the guest to come up polls through
 * WaitFor, which tests can also use with conditions of their own.
 */
#include "guest.h"

#include "support/temp_dir.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

std::string QemuProgram() {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t p = 0;
    while (p <= dirs.size()) {
        size_t e = dirs.find(':', p);
        // The last entry has no colon after it. Left at npos, e + 1 would wrap to 0 and the search
        // would start over. For "/usr/bin:/bin", p goes 0, 9, then 14, past the size of 13.
        if (e == std::string::npos) e = dirs.size();
        std::string candidate = dirs.substr(p, e - p) + "/qemu-system-x86_64";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        p = e + 1;
    }
    return "";
}

}  // namespace

std::string Guest::Prepare() {
    if (QemuProgram().empty()) return "qemu-system-x86_64 is not installed (scripts/setup.sh installs it)";
    Process build(std::string(ZARN_SOURCE_DIR) + "/scripts/qemu-guest.sh", {ZARN_BIN_DIR}, ZARN_BIN_DIR);
    int rc = build.Wait(300000);
    if (rc != 0) return "the guest could not be built: " + build.Stderr();
    return "";
}

Guest::Guest(const std::string& share, const std::vector<std::string>& devices) : share_(share) {
    monitor_ = share + "/.monitor";
    const std::string dir = std::string(ZARN_BIN_DIR) + "/qemu";
    // With panic=-1 the kernel reboots at once on a panic, and -no-reboot turns that into qemu's
    // exit, so WaitUp need not sit out its time-out.
    std::vector<std::string> args = {
        "-nodefaults", "-no-user-config", "-display", "none", "-m", "384", "-accel", "tcg", "-no-reboot",
        "-kernel", dir + "/vmlinuz", "-initrd", dir + "/initramfs.cpio", "-append", "console=ttyS0 panic=-1",
        // ttyS0 is the console, written to a file of the share.
        "-chardev", "file,id=con,path=" + share + "/.console", "-device", "isa-serial,chardev=con,index=0",
        "-fsdev", "local,id=fs0,path=" + share + ",security_model=none", "-device",
        "virtio-9p-pci,fsdev=fs0,mount_tag=share", "-monitor", "unix:" + monitor_ + ",server=on,wait=off",
        "-trace", "serial_update_parameters"};
    args.insert(args.end(), devices.begin(), devices.end());
    qemu_ = std::make_unique<Process>(QemuProgram(), args, share);
}

Guest::~Guest() {
    if (qemu_->Running()) {
        qemu_->Signal(SIGTERM);
        qemu_->Wait(10000);
    }
}

std::string Guest::Console() { return ReadFileBytes(share_ + "/.console"); }

bool Guest::WaitUp(int timeout_ms, std::string* why) {
    // The wait also ends when qemu exits, so the console is read once more to tell the two apart;
    // a guest that came up and already powered off counts as up.
    if (WaitFor([&] { return Console().find("guest: up") != std::string::npos || !qemu_->Running(); }, timeout_ms) &&
        Console().find("guest: up") != std::string::npos)
        return true;
    std::string c = Console();
    *why = "qemu: " + qemu_->Stderr().substr(0, 2000) + "\nconsole: " + c.substr(c.size() > 3000 ? c.size() - 3000 : 0);
    return false;
}

int Guest::WaitOff(int timeout_ms) { return qemu_->Wait(timeout_ms); }

std::string Guest::Monitor(const std::string& command) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", monitor_.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return "no monitor";
    }
    // The monitor greets with its prompt; the answer to a command ends
    // with the next prompt.
    std::string got;
    auto read_prompt = [&] {
        // Only bytes after this point are searched, so the greeting's prompt cannot pass for the
        // end of the answer. The 10 s limit is on each silence, and on time-out or end of stream
        // what has arrived is kept.
        size_t start = got.size();
        while (got.find("(qemu) ", start) == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return;
            char buf[512];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return;
            got.append(buf, size_t(n));
        }
    };
    read_prompt();
    size_t from = got.size();
    std::string line = command + "\n";
    if (write(fd, line.data(), line.size()) != ssize_t(line.size())) {
        close(fd);
        return "monitor write failed";
    }
    read_prompt();
    close(fd);
    return got.substr(from);
}

bool WaitFor(const std::function<bool()>& pred, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The condition is tested before the clock, so it is tried at least once even with a time-out
    // of 0, and again after the last sleep.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

bool FileHas(const std::string& path, const std::string& text) {
    return ReadFileBytes(path).find(text) != std::string::npos;
}
