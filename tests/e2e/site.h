// A whole site in one working directory: the simulated terminal network
// (zarnsim, on a pseudo-terminal), the driver, and the PC application and
// debugger (zarn-dde peers) whose answers this harness gives.
//
// The PC application answers every terminal message "D" + 16 x (0x01 P)
// with "D" "R:" P0 "," P1; the debugger answers a message that begins with
// "T" D with "D" "D:" P0 "," P1. Each peer records what it received, so a
// test can check that every message reached the PC side whole.
#pragma once

#include "support/process.h"
#include "support/temp_dir.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class Site {
public:
    Site();
    ~Site();
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

    const std::string& run_dir() const { return run_dir_; }
    // Path of the debugger program named in config.neb (a link to zarn-dde
    // with a name of its own, so the driver finds it running).
    const std::string& debugger_path() const { return debugger_path_; }

    // Writes the scenario and starts zarnsim --setup on it; false (with a
    // reason) when the fixture files were not written in time.
    bool StartSimulator(const std::string& scenario_text, const std::vector<std::string>& args, std::string* why);
    // Starts the driver in the working directory, then the two peers.
    bool StartDriver(std::string* why);
    // Leaves the PC application's part to a program of the test's own
    // (call before StartDriver): no zarn-dde peer is started for it.
    void LeavePcApplication() { own_pc_ = false; }
    // The namespace directory the site's programs share.
    const std::string& dde_dir() const { return dde_dir_; }
    // SIGKILL, and the driver is collected.
    void KillDriver();
    // The ordinary close (SIGTERM); the exit code, or -1 if it did not end.
    int StopDriver();
    bool DriverRunning();
    // SIGSTOP / SIGCONT: the driver stalls as in a paused machine.
    void PauseDriver();
    void ResumeDriver();

    // One turn: answers what the peers received and restarts a peer that
    // ended while the driver runs (a peer ends when the driver leaves).
    void Pump();
    // Pumps until zarnsim ends or timeout_ms passes; zarnsim's exit code,
    // or -1 on time-out.
    int RunSimulatorToEnd(int timeout_ms);
    bool SimulatorRunning();
    int SimulatorExit(int timeout_ms);

    // "Rx #" lines logged by the current driver, and by all drivers so far.
    int DriverRxCount();
    int TotalRxCount();
    int driver_starts() const { return driver_starts_; }
    // The beginnings (up to 24 characters, in the log's <xx> forms) of the
    // messages the driver logged as received since the last call, across
    // restarts.
    std::vector<std::string> NewRxTexts();
    // Standard output of every driver started so far, in order; and of
    // each start on its own.
    std::string DriverLogs();
    std::vector<std::string> DriverLogsByStart();
    std::string SimulatorOutput();

    // Data received by the PC application and by the debugger, as zarn-dde
    // prints them (<xx> forms), with the number of times each arrived.
    const std::map<std::string, int>& pc_received() const { return pc_received_; }
    const std::map<std::string, int>& debugger_received() const { return debugger_received_; }

    // The last lines of every process's output, for a failure report.
    std::string Diagnostics();
    // The run failed though no check of the test did (yet): kept as a
    // failed test's site is.
    void MarkFailed() { failed_ = true; }

private:
    bool failed_ = false;
    bool own_pc_ = true;
    struct Peer {
        std::unique_ptr<Process> process;
        size_t seen = 0;  // bytes of its output already taken
        int starts = 0;
        std::string past_stderr;
    };
    void StartPeer(Peer& peer, bool debugger);
    void TakeLines(Peer& peer, bool debugger);
    std::vector<std::string> Env() const;

    TempDir root_;
    std::string run_dir_, dde_dir_, debugger_path_, debugger_name_;
    std::unique_ptr<Process> sim_;
    std::unique_ptr<Process> driver_;
    std::vector<std::string> past_driver_out_;
    std::string past_driver_err_;
    int driver_starts_ = 0;
    int past_rx_ = 0;
    size_t rx_scan_ = 0;  // where NewRxTexts goes on in the current driver's log
    std::vector<std::string> pending_rx_;  // the last driver's, not yet given
    Peer pc_, debugger_;
    std::map<std::string, int> pc_received_, debugger_received_;
};

// Text of a terminal message as the PC application prints it: the terminal
// digit, then the 16 parameters each after a separator "<01>".
std::string PcText(int terminal, const std::vector<std::string>& params);
// The same message as the debugger gets it: the parameters after "Y.".
std::string DebuggerText(const std::vector<std::string>& params_after_y);
