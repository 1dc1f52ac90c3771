/*
 * Runs a ser2net child that offers serial devices on loopback TCP ports. The constructor picks the
 * ports, Start writes the configuration, launches the program and waits until the ports listen,
 * and Stop ends the child but keeps its output. The ports stay the same across Stop and Start, so
 * url() remains valid over a restart.
 */
#include "support/ser2net.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

std::string Ser2net::Program() {
    // The sbin directories are added because daemons are often installed there while a user's PATH
    // leaves them out.
    std::string dirs = std::string(std::getenv("PATH") ? std::getenv("PATH") : "") + ":/usr/sbin:/sbin";
    std::stringstream ss(dirs);
    std::string d;
    while (std::getline(ss, d, ':')) {
        if (d.empty()) continue;
        std::string p = d + "/ser2net";
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

Ser2net::Ser2net(const std::string& dir, bool telnet, int lines)
    : dir_(dir), config_(dir + "/ser2net.yaml"), telnet_(telnet) {
    while (int(ports_.size()) < lines) {
        int p = FreeLoopbackPort();
        // FreeLoopbackPort does not hold the port it returns, so the same number can come twice;
        // lines must have distinct ones.
        if (std::find(ports_.begin(), ports_.end(), p) == ports_.end()) ports_.push_back(p);
    }
}

Ser2net::~Ser2net() { Stop(); }

std::string Ser2net::url(size_t k) const {
    return std::string(telnet_ ? "rfc2217" : "tcp") + "://127.0.0.1:" + std::to_string(ports_[k]);
}

bool Ser2net::Start(const std::vector<std::string>& devices, std::string* why) {
    std::string yaml;
    // A port without a device gets no connection, yet the wait below covers every port, so devices
    // needs at least as many entries as there are lines.
    for (size_t k = 0; k < ports_.size() && k < devices.size(); ++k) {
        std::string accepter =
            std::string(telnet_ ? "telnet(rfc2217),tcp" : "tcp") + ",127.0.0.1," + std::to_string(ports_[k]);
        yaml += "connection: &line" + std::to_string(k) + "\n"
                "  accepter: " + accepter + "\n"
                "  connector: serialdev," + devices[k] + ",115200e71,local\n"
                "  options:\n"
                "    kickolduser: true\n" +
                (chardelay_ ? "" : "    chardelay: false\n");
    }
    WriteFileBytes(config_, yaml);
    // -n: in the foreground; -u: no UUCP lock files (none may be writable here).
    process_ = std::make_unique<Process>(Program(), std::vector<std::string>{"-n", "-u", "-P", dir_ + "/ser2net.pid",
                                                                              "-c", config_},
                                         dir_);
    // One deadline for all ports together, not 20 seconds for each.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int port : ports_) {
        while (!Listening(port)) {
            // A child that has already ended, for example over a bad configuration, stops the wait
            // early, and its output goes into the reason.
            if (!process_->Running() || std::chrono::steady_clock::now() > deadline) {
                *why = "ser2net does not listen on port " + std::to_string(port) + ":\n" + Output();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return true;
}

void Ser2net::Stop() {
    // Makes a second call harmless, as when the destructor follows an explicit Stop.
    if (!process_) return;
    process_->Signal(SIGTERM);
    // A child that ignores SIGTERM for 10 seconds is killed.
    if (process_->Wait(10000) < 0) {
        process_->Signal(SIGKILL);
        process_->Wait(10000);
    }
    // Saved before the reset, because the text collected so far goes away with the Process.
    past_output_ += process_->Stdout() + process_->Stderr();
    process_.reset();
}

std::string Ser2net::Output() { return past_output_ + (process_ ? process_->Stdout() + process_->Stderr() : ""); }

int FreeLoopbackPort() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    // The port in the zeroed address is 0, which asks the kernel for a free one; getsockname then
    // tells which it chose. A failure returns 0.
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

bool Listening(int port) {
    // Looking in the kernel's table avoids a trial connection, which ser2net would treat as a
    // client of the line. This table holds IPv4 sockets only.
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char want[16];
    // The table writes ports as four hexadecimal digits: 8080 becomes ":1F90", compared with the
    // last five characters of the local address.
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(in, line)) {
        // "  1: 0100007F:1F90 00000000:0000 0A ..." (0A: listening)
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        if (local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0 && state == "0A") return true;
    }
    return false;
}
