// Debian's ser2net, started by a test in the foreground on loopback with a
// YAML file of its own in a temporary directory, its serial side a device
// (the slave of a pseudo-terminal), or several lines on ports of their own.
// Stop and Start again keep the ports.
#pragma once

#include "support/process.h"

#include <memory>
#include <string>
#include <vector>

class Ser2net {
public:
    // The program's path, or "" when ser2net is not installed.
    static std::string Program();

    // The port is chosen here, so the line's name is known before the device.
    Ser2net(const std::string& dir, bool telnet, int lines = 1);
    ~Ser2net();

    // Starts it on device and waits until it listens; false (with a reason)
    // otherwise.
    bool Start(const std::string& device, std::string* why) { return Start(std::vector<std::string>{device}, why); }
    // Line k on devices[k].
    bool Start(const std::vector<std::string>& devices, std::string* why);
    void Stop();
    // ser2net holds bytes from the device for about two characters' time
    // (at least 1 ms) to gather them, as a site's runs by default; off, the
    // line's own timing shows.
    void SetCharDelay(bool on) { chardelay_ = on; }

    int port(size_t k = 0) const { return ports_[k]; }
    // The line name the driver is given: rfc2217:// or tcp://.
    std::string url(size_t k = 0) const;
    std::string Output();

private:
    std::string dir_, config_;
    bool telnet_;
    bool chardelay_ = true;
    std::vector<int> ports_;
    std::unique_ptr<Process> process_;
    std::string past_output_;
};

// A TCP port on 127.0.0.1 that nothing listens on just now.
int FreeLoopbackPort();
// True when something listens on 127.0.0.1:port (from /proc/net/tcp; no
// connection is made, which ser2net would take for a client).
bool Listening(int port);
