// Debian's ser2net, started by a test in the foreground on loopback with a
// YAML file of its own in a temporary directory, its serial side a device
// (the slave of a pseudo-terminal). Stop and Start again keep the port.
#pragma once

#include "support/process.h"

#include <memory>
#include <string>

class Ser2net {
public:
    // The program's path, or "" when ser2net is not installed.
    static std::string Program();

    // The port is chosen here, so the line's name is known before the device.
    Ser2net(const std::string& dir, bool telnet);
    ~Ser2net();

    // Starts it on device and waits until it listens; false (with a reason)
    // otherwise.
    bool Start(const std::string& device, std::string* why);
    void Stop();

    int port() const { return port_; }
    // The line name the driver is given: rfc2217:// or tcp://.
    std::string url() const;
    std::string Output();

private:
    std::string dir_, config_;
    bool telnet_;
    int port_;
    std::unique_ptr<Process> process_;
    std::string past_output_;
};

// A TCP port on 127.0.0.1 that nothing listens on just now.
int FreeLoopbackPort();
// True when something listens on 127.0.0.1:port (from /proc/net/tcp; no
// connection is made, which ser2net would take for a client).
bool Listening(int port);
