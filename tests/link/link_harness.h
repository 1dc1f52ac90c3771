// The link under test: the driver's port opened by path on a pseudo-terminal
// (or on the fake line), notifications on, and a main window that records
// commands 1 and 2 and serves command 2 as the session does: it fetches the
// text with gets_ser and answers with the next queued reply.
#pragma once

#include "platform/serial/comm_fake.h"
#include "support/line_frames.h"
#include "support/pty.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

struct LinkWindow {
    std::vector<std::string> logs;       // command 1 texts
    std::vector<std::string> commands2;  // command 2 texts as delivered
    std::vector<std::string> fetched;    // texts gets_ser handed over
    int refused = 0;                     // command 2 whose fetch gave nothing (NAK sent)
    std::deque<std::string> replies;     // sent with puts_ser after a fetch
    std::vector<std::string> line_at_delivery;  // bytes on the line when each command 2 began
    int master = -1;                     // pty master to look at during a delivery
};
extern LinkWindow link_window;

class LinkTest : public ::testing::Test {
protected:
    // Opens port 1 on a pseudo-terminal (fake == false) or on the fake line.
    void Open(int stx_mode, bool fake = false);
    void TearDown() override;

    // Writes bytes on the line and lets the loop run until cond holds (or
    // for settle_ms when cond is null).
    void Feed(const std::string& bytes, const std::function<bool()>& cond = nullptr, int settle_ms = 150);
    // What the driver has written, read from the line within ms.
    std::string LineOutput(int ms = 150);
    std::string LineOutputUntil(const std::string& suffix, int ms = 2000);
    void Ticks(int n);
    std::vector<std::string> LogsContaining(const std::string& text) const;

    TempDir dir;
    bool entered = false;
    std::unique_ptr<Pty> pty;
    std::unique_ptr<platform::FakeCommLine> line;
};

// Bytes from a list of values.
std::string Bytes(std::initializer_list<int> values);
