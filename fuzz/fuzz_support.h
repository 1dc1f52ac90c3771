// Common ground of the fuzz targets: a check that aborts with its reason
// (libFuzzer keeps the input), a reader of the fuzz input, and a link on a
// fake line in a temporary working directory, with a main window that
// serves received messages through the session or records them.
#pragma once

#include "platform/serial/comm_fake.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#define FUZZ_CHECK(cond, ...)                                                  \
    do {                                                                       \
        if (!(cond)) FuzzFail(__FILE__, __LINE__, #cond, ##__VA_ARGS__, "");   \
    } while (0)
[[noreturn]] void FuzzFail(const char* file, int line, const char* cond, const char* detail, ...);

// Takes bytes off the front of the input.
struct FuzzInput {
    const uint8_t* data;
    size_t size;
    bool empty() const { return size == 0; }
    uint8_t Byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    std::string Bytes(size_t n) {
        if (n > size) n = size;
        std::string s(reinterpret_cast<const char*>(data), n);
        data += n;
        size -= n;
        return s;
    }
    std::string Rest() { return Bytes(size); }
};

// The link on a fake line, opened once per process in a fresh temporary
// directory (which becomes the working directory: work_dir, inside root).
struct FuzzLink {
    std::string root, work_dir;
    platform::FakeCommLine* line = nullptr;
    std::vector<std::string> delivered;  // command 2 texts
    std::vector<std::string> logs;       // command 1 texts
    bool serve_session = false;          // command 2 goes to RxZARN, as the driver does
    int ticks_after_timeout = 0;
};
// config_lines are written to config.neb before the port opens.
FuzzLink& OpenFuzzLink(const std::string& config_lines, bool serve_session);
// Hands bytes to the line as one batch and runs the receive handler on it.
void FuzzArrive(const std::string& batch);
// The bytes written on the line since the last call.
std::string FuzzTakeSent();
