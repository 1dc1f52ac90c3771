// A child process started from a program path, with its own working
// directory and environment additions; stdout and stderr are collected.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class Process {
public:
    Process(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
            const std::vector<std::string>& env = {});
    ~Process();  // kills the child if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int pid() const { return pid_; }
    void Signal(int sig);
    // Waits for the exit; returns the exit code, 128 + signal when killed,
    // or -1 when it has not ended within timeout_ms.
    int Wait(int timeout_ms);
    bool Running();

    // What the child has written so far.
    std::string Stdout();
    std::string Stderr();
    // Waits until stdout (or stderr) holds text, or time-out.
    bool WaitForStdout(const std::string& text, int timeout_ms);
    bool WaitForStderr(const std::string& text, int timeout_ms);
    // Writes to the child's standard input.
    void WriteStdin(const std::string& bytes);
    void CloseStdin();

private:
    void ReadOutput();  // runs on its own thread, so a chatty child never blocks on a full pipe
    int pid_ = -1;
    int out_ = -1, err_ = -1, in_ = -1;
    int stop_[2] = {-1, -1};
    std::mutex mutex_;
    std::string out_text_, err_text_;
    std::atomic<bool> output_ended_{false};
    std::thread reader_;
    int exit_code_ = -1;
    bool reaped_ = false;
};

// Path of a program built in this tree ("zarndrv", "tools/zarn-dde", ...).
std::string BuiltProgram(const std::string& relative);
