// The real driver, headless, on a pseudo-terminal, with zarn-dde peers in
// the same private DDE namespace.
#pragma once

#include "support/line_frames.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// "<01>" n times: the separators as zarn-dde prints them.
std::string Seps(int n);
size_t Count(const std::string& text, const std::string& what);
// Polls a file until it holds text, or time-out.
bool WaitForFile(const std::string& path, const std::string& text, int timeout_ms);

class BridgeTest : public ::testing::Test {
public:
    // zarn-dde with these arguments in this test's namespace.
    std::unique_ptr<Process> Peer(const std::vector<std::string>& args);

protected:
    // Writes config.neb from settings, with the line on a fresh
    // pseudo-terminal and the controller key ABC = 7, and starts the driver.
    void StartDriver(const std::string& settings);
    int StopDriver();  // SIGTERM; the exit code

    // `zarn-dde user --trace`, once the driver has connected back to it.
    std::unique_ptr<Process> StartUser();
    // A single transaction; its exit code, and its output in *out.
    int Transaction(const std::vector<std::string>& args, std::string* out = nullptr);

    std::string Env() const { return "ZARN_DDE_DIR=" + dde.path(); }

    TempDir work, dde;
    std::unique_ptr<Pty> pty;
    std::unique_ptr<Process> driver;
};

// Ends a driver run in this process: its DDE instances first, so that no
// callback comes in while the windows go, then the line and both windows
// (without their WM_DESTROY, which ends the loop).
void EndInProcessDriver();

// Driver boxes and error lines as headless mode writes them on stderr.
inline std::string Box(const std::string& text) { return "[zarndrv] " + text + "\n"; }
inline std::string ErrorLine(const std::string& text) { return "[Dde Error Messages] " + text; }
