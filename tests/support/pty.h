// A pseudo-terminal pair in raw mode. The driver opens the slave by path,
// as it would a serial device; the test speaks on the master.
#pragma once

#include <functional>
#include <string>

class Pty {
public:
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int master() const { return master_; }
    const std::string& slave_path() const { return slave_path_; }

    void Write(const std::string& bytes);
    // Reads what arrives until `until` returns true for the bytes so far or
    // timeout_ms passes; returns the bytes read.
    std::string ReadUntil(bool (*until)(const std::string&), int timeout_ms);
    // Reads until the text ends with `suffix` (or time-out).
    std::string ReadUntilSuffix(const std::string& suffix, int timeout_ms);
    // Reads whatever arrives within timeout_ms.
    std::string ReadFor(int timeout_ms);
    // Lifts an exclusive-use mark a killed driver left on the line, so that
    // a restarted driver can open it again.
    void ClearExclusive();

private:
    int master_ = -1;
    int slave_keep_ = -1;  // kept open so the master never sees a hang-up
    std::string slave_path_;
};
