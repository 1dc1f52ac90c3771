// A small RFC 2217 server in the test process, on loopback, that plays a
// script per connection on a thread of its own: what a device server would
// say, and what no sound one would (garbage, huge subnegotiations, a close
// in the middle of a sequence).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One accepted connection, seen from the server.
class ServerConn {
public:
    explicit ServerConn(int fd) : fd_(fd) {}
    void Send(const std::string& bytes);
    // Reads until `done` holds for what the client sent on this connection,
    // or timeout_ms; returns done's last answer.
    bool ReadUntil(const std::function<bool(const std::string&)>& done, int timeout_ms);
    // Reads until the client closes, or timeout_ms.
    void ReadUntilClosed(int timeout_ms);
    const std::string& received() const { return in_; }

    // The server's side of a sound negotiation: agrees to binary and the
    // COM-PORT option, then answers the five settings (the value changed
    // by `change` when given: command, value asked -> value answered).
    bool Negotiate(const std::function<uint32_t(unsigned char, uint32_t)>& change = nullptr);

private:
    int fd_;
    std::string in_;
};

class ScriptedServer {
public:
    using Script = std::function<void(ServerConn&)>;
    // Script k plays on the k-th connection; the connection is closed when
    // it returns. Connections after the last script are accepted and held.
    explicit ScriptedServer(std::vector<Script> scripts);
    ~ScriptedServer();
    // Stops accepting and waits for the running script to end.
    void Stop();

    std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
    int connections() const { return accepted_; }
    // What the client sent on connection k (complete once its script ended).
    std::string received(size_t k);

private:
    void Run();
    int listen_fd_ = -1;
    int port_ = 0;
    std::vector<Script> scripts_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::vector<std::string> received_;
    std::thread thread_;
};

// The bytes of IAC SB COM-PORT payload IAC SE, IAC doubled.
std::string ComPortSub(const std::string& payload);
// The COM-PORT payloads (un-doubled) in a telnet stream.
std::vector<std::string> ComPortSubs(const std::string& stream);
