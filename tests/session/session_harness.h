// An in-process main window for the session: it logs command 1, serves
// command 2 with RxZARN as the driver does, and runs the receive handler
// on serial notifications. The session is opened on a pseudo-terminal.
#pragma once

#include "support/pty.h"
#include "support/temp_dir.h"
#include "terminal/params.h"

#include <array>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

using namespace zarn::terminal;

struct RxResult {
    int16_t nt;
    std::array<std::string, 16> param;
    int is_param_not_empty;
};

struct SessionHarness {
    SessionHarness();
    ~SessionHarness();

    // config.neb of the working directory: these lines, then COM and COM1
    // naming the pseudo-terminal (unless with_port is false).
    void WriteConfig(const std::string& lines, bool with_port = true);
    // A pseudo-terminal keeps the settings of its last opener, and the kernel
    // refuses to apply 7 data bits a second time: every reopening of the
    // port in one test takes a fresh one.
    void NewPty();
    int Open();  // OpenZARN("CONFIG.NEB") with notifications switched on

    // Sends bytes on the line and waits until the driver has handled as many
    // frames as `frames` more, or time-out.
    void Send(const std::string& bytes, int frames = 1);
    // What the driver wrote on the line within ms.
    std::string Line(int ms = 200);
    std::string LineUntil(const std::string& suffix, int ms = 2000);

    std::vector<std::string> Log() const;  // texts of command 1 so far
    void ClearLog();
    std::string StatusRecord(int n) const;  // bytes of record n on disk

    TempDir dir;
    std::unique_ptr<Pty> pty = std::make_unique<Pty>();
    std::vector<RxResult> rx;  // one per command 2
    // Command 2 served by the driver's own handler instead (it calls RxZARN
    // and builds szMessaggioFromVud); each text it leaves is kept here.
    bool shell_command2 = false;
    std::vector<std::string> vud_texts;
    int frames = 0;
};
