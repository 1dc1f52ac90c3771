/*
 * Runs a child program with its three standard streams on pipes. A reader thread collects stdout
 * and stderr into strings under mutex_, so the child can't stall on a full pipe while the caller
 * waits. Running() collects the exit status and sets reaped_, after which the pid is no longer
 * used; Wait and the destructor build on that.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

std::string BuiltProgram(const std::string& relative) { return std::string(ZARN_BIN_DIR) + "/" + relative; }

Process::Process(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                 const std::vector<std::string>& env) {
    int out[2], err[2], in[2];
    // Close-on-exec keeps the pipe ends out of the program; the copies dup2 makes at 0, 1 and 2
    // lose the flag and stay open.
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(in, O_CLOEXEC)) throw std::runtime_error("pipe");
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        // A test that dies (a crash, a time-out's kill) takes its children
        // with it; left running, a driver would hold its line and namespace.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no signal will come; a changed parent pid
        // reveals that.
        if (getppid() != parent) _exit(125);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        for (const std::string& e : env) putenv(strdup(e.c_str()));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // The parent must drop its copies of the child's ends, or reading would never reach end of
    // file.
    close(out[1]);
    close(err[1]);
    close(in[0]);
    out_ = out[0];
    err_ = err[0];
    in_ = in[1];
    fcntl(out_, F_SETFL, O_NONBLOCK);
    fcntl(err_, F_SETFL, O_NONBLOCK);
    if (pipe2(stop_, O_CLOEXEC)) throw std::runtime_error("pipe");
    reader_ = std::thread([this] { ReadOutput(); });
}

Process::~Process() {
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // This byte wakes the reader's poll, so join returns even when a grandchild still holds the
    // output pipes open.
    char c = 1;
    if (write(stop_[1], &c, 1) != 1) {
    }
    reader_.join();
    for (int fd : {out_, err_, in_, stop_[0], stop_[1]})
        if (fd >= 0) close(fd);
}

void Process::Signal(int sig) {
    // Once the child is reaped its pid may belong to another process.
    if (!reaped_) kill(pid_, sig);
}

void Process::ReadOutput() {
    char buf[4096];
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        // poll skips negative descriptors, so a stream that has ended no longer wakes the loop.
        pollfd p[3] = {{out_open ? out_ : -1, POLLIN, 0}, {err_open ? err_ : -1, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(p, 3, -1) < 0) continue;
        if (p[2].revents) return;
        for (int i = 0; i < 2; ++i) {
            if (!p[i].revents) continue;
            ssize_t r = read(i == 0 ? out_ : err_, buf, sizeof buf);
            if (r > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                (i == 0 ? out_text_ : err_text_).append(buf, size_t(r));
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                (i == 0 ? out_open : err_open) = false;
            }
        }
    }
    // Set only when both streams have ended, not when the stop pipe ends the loop.
    output_ended_ = true;
}

bool Process::Running() {
    if (reaped_) return false;
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        // A death by signal is reported as 128 plus its number, so SIGKILL (9) gives 137.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

int Process::Wait(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Running()) {
        // A time-out leaves the child running; the caller can wait again or signal it.
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Let the reader take what the child wrote last (a grandchild may keep
    // the pipes open, so not for ever).
    for (int i = 0; i < 100 && !output_ended_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return exit_code_;
}

std::string Process::Stdout() {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_text_;
}

std::string Process::Stderr() {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_text_;
}

static bool WaitForText(Process& p, bool use_out, const std::string& text, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::string s = use_out ? p.Stdout() : p.Stderr();
        // The text is searched before the deadline is checked, so even a time-out of 0 looks once.
        if (s.find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool Process::WaitForStdout(const std::string& text, int timeout_ms) { return WaitForText(*this, true, text, timeout_ms); }
bool Process::WaitForStderr(const std::string& text, int timeout_ms) { return WaitForText(*this, false, text, timeout_ms); }

void Process::WriteStdin(const std::string& bytes) {
    if (in_ < 0) return;
    size_t done = 0;
    while (done < bytes.size()) {
        // A pipe may accept only part of the bytes, so the loop goes on from where the last write
        // ended.
        ssize_t w = write(in_, bytes.data() + done, bytes.size() - done);
        if (w <= 0) break;
        done += size_t(w);
    }
}

void Process::CloseStdin() {
    if (in_ >= 0) close(in_);
    // Marks the pipe as closed: later writes return at once and the destructor doesn't close the
    // number a second time.
    in_ = -1;
}
