/*
 * Builds one temporary directory tree and runs four kinds of child process in it: simulator,
 * driver and two peers, tied together by a shared environment setting. StartSimulator must come
 * first, since it waits for the fixture files the driver reads, and StartDriver then brings up the
 * peers. Nothing here runs on a thread of its own: messages are counted and answered when Pump is
 * called, so a test has to keep calling it or use RunSimulatorToEnd. Before a process is replaced,
 * its output is folded into the past_ and pending_ members, so counts and logs carry on across
 * restarts.
 */
#include "site.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

// Steady time, so a change of the system clock can't stretch or cut short a deadline.
int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Gives at least one part, and empty parts are kept: "a<01><01>b" split at "<01>" is "a", "", "b".
// sep must not be empty, or the search would never move forward.
std::vector<std::string> SplitAt(const std::string& s, const std::string& sep) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        size_t at = s.find(sep, from);
        if (at == std::string::npos) break;
        parts.push_back(s.substr(from, at - from));
        from = at + sep.size();
    }
    parts.push_back(s.substr(from));
    return parts;
}

// The search resumes one character after each hit, so overlapping matches count separately.
size_t Count(const std::string& text, const std::string& what, size_t from = 0) {
    size_t n = 0;
    for (size_t p = text.find(what, from); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Walks back one newline per line wanted. A newline that ends the text uses up one of them, and a
// cut result begins with the newline it stopped at: the last 2 of "a\nb\nc\n" give "\nc\n". The
// test p > 0 keeps p - 1 from wrapping around on empty text.
std::string Tail(const std::string& text, size_t lines) {
    size_t p = text.size();
    while (lines > 0 && p > 0) {
        p = text.rfind('\n', p - 1);
        if (p == std::string::npos) return text;
        --lines;
    }
    return text.substr(p);
}

// zarnsim's output without the lines of steps that went well.
std::string SimulatorNews(const std::string& text) {
    std::string kept;
    for (const std::string& line : SplitAt(text, "\n")) {
        // The size test comes first because the offset size() - 4 would wrap around on a shorter
        // line.
        bool ok_step = line.size() > 4 && line.compare(line.size() - 4, 4, ": ok") == 0;
        bool ok_terminal = line.compare(0, 3, "  T") == 0 && line.find(": ok,") != std::string::npos;
        bool counts = line.find(" messages, ") != std::string::npos && line.find("repeats") != std::string::npos &&
                      line.compare(0, 2, "  ") == 0 && line.find("replies") == std::string::npos;
        if (!ok_step && !ok_terminal && !counts) kept += line + "\n";
    }
    return kept;
}

}  // namespace

// The separators are the four characters "<01>", not the byte 1. There are 16 of them whatever
// params holds: missing parameters are empty, those past the 16th are dropped, and terminal must
// be 0 to 9 to give one digit.
std::string PcText(int terminal, const std::vector<std::string>& params) {
    std::string s(1, char('0' + terminal));
    for (size_t i = 0; i < 16; ++i) s += "<01>" + (i < params.size() ? params[i] : std::string());
    return s;
}

std::string DebuggerText(const std::vector<std::string>& params) {
    // The debugger's data begin after the digit and "<01>Y.<01>": the
    // remaining 15 parameters, separated.
    std::string s;
    for (size_t i = 0; i < 15; ++i) s += (i ? "<01>" : "") + (i < params.size() ? params[i] : std::string());
    return s;
}

// Ignoring SIGPIPE holds for the whole test process: writing an answer to an ended peer then fails
// as a write instead of killing the test.
Site::Site() {
    // A peer that ended leaves its input pipe without a reader.
    signal(SIGPIPE, SIG_IGN);
    run_dir_ = root_.file("run");
    dde_dir_ = root_.file("dde");
    mkdir(run_dir_.c_str(), 0755);
    mkdir(dde_dir_.c_str(), 0700);
    // The driver finds its debugger running by the program's base name (at
    // most 8 characters): one of our own, so another site's debugger on the
    // same machine is not taken for ours.
    char name[16];
    // "zd" and six digits make exactly 8 characters; process 1234567 gives "zd234567".
    std::snprintf(name, sizeof name, "zd%06d", int(getpid() % 1000000));
    debugger_name_ = name;
    debugger_path_ = root_.file(debugger_name_);
    // A constructor has no result to return, so a link that could not be made shows as an empty
    // debugger_path_.
    if (symlink(BuiltProgram("tools/zarn-dde").c_str(), debugger_path_.c_str()) != 0) debugger_path_.clear();
}

Site::~Site() {
    // ZARN_E2E_KEEP=DIR keeps the working directory of a failed run and
    // every process's output there.
    const char* keep = std::getenv("ZARN_E2E_KEEP");
    if (keep && *keep && (failed_ || ::testing::Test::HasFailure())) {
        // The outputs are written into root_ first, so the one recursive copy below takes them
        // along with the working files.
        std::vector<std::string> logs = DriverLogsByStart();
        for (size_t i = 0; i < logs.size(); ++i) WriteFileBytes(root_.file("driver-" + std::to_string(i + 1) + ".log"), logs[i]);
        WriteFileBytes(root_.file("driver.err"), past_driver_err_ + (driver_ ? driver_->Stderr() : ""));
        WriteFileBytes(root_.file("zarnsim.out"), sim_ ? sim_->Stdout() : "");
        WriteFileBytes(root_.file("zarnsim.err"), sim_ ? sim_->Stderr() : "");
        // The process number and the time together keep apart several sites kept by one test
        // program.
        std::string to = std::string(keep) + "/site-" + std::to_string(getpid()) + "-" + std::to_string(NowMs());
        // With an error code the copy reports a failure instead of throwing, which in a destructor
        // would end the program.
        std::error_code ec;
        std::filesystem::copy(root_.path(), to, std::filesystem::copy_options::recursive, ec);
        std::fprintf(stderr, "site kept in %s%s%s\n", to.c_str(), ec ? ": " : "", ec ? ec.message().c_str() : "");
    }
    // The processes are released here while root_, the directory they work in, still exists.
    pc_.process.reset();
    debugger_.process.reset();
    driver_.reset();
    sim_.reset();
}

std::vector<std::string> Site::Env() const { return {"ZARN_DDE_DIR=" + dde_dir_}; }

bool Site::StartSimulator(const std::string& scenario_text, const std::vector<std::string>& args, std::string* why) {
    std::string file = root_.file("scenario.txt");
    WriteFileBytes(file, scenario_text);
    std::vector<std::string> argv = {"--setup", "-d", run_dir_, "-s", file, "--verbose"};
    const char* trace = std::getenv("ZARN_E2E_TRACE");
    if (trace && *trace) argv.insert(argv.end(), {"--trace", "--verbosity", "5"});
    // The caller's arguments come last, after the fixed ones and the optional trace.
    argv.insert(argv.end(), args.begin(), args.end());
    sim_ = std::make_unique<Process>(BuiltProgram("tools/zarnsim"), argv, root_.path(), Env());
    if (!sim_->WaitForStdout("zarnsim: fixture files written", 10000)) {
        *why = "zarnsim wrote no fixture:\n" + sim_->Stdout() + sim_->Stderr();
        return false;
    }
    return true;
}

bool Site::StartDriver(std::string* why) {
    // All of this reads driver_, so it must be done before the new process takes its place.
    // NewRxTexts empties pending_rx_ and returns its old contents too, so putting the result back
    // neither loses nor doubles a text.
    if (driver_) {
        // What the last driver logged and NewRxTexts has not given yet.
        std::vector<std::string> rest = NewRxTexts();
        pending_rx_.insert(pending_rx_.end(), rest.begin(), rest.end());
        past_driver_out_.push_back(driver_->Stdout());
        past_driver_err_ += driver_->Stderr();
        past_rx_ += DriverRxCount();
    }
    driver_ = std::make_unique<Process>(BuiltProgram("zarndrv"), std::vector<std::string>{"--headless"}, run_dir_,
                                        Env());
    // The offset belonged to the previous driver's log; the new one is read from its start.
    rx_scan_ = 0;
    ++driver_starts_;
    int64_t deadline = NowMs() + 10000;
    while (driver_->Stdout().find("ATTIVARE I TERMINALI") == std::string::npos) {
        // Checking Running as well reports a driver that exits early at once, not after the full
        // 10 seconds.
        if (!driver_->Running() || NowMs() > deadline) {
            *why = "driver start " + std::to_string(driver_starts_) + " failed (exit " +
                   std::to_string(driver_->Wait(0)) + "):\n" + driver_->Stdout() + driver_->Stderr();
            return false;
        }
        Sleep(5);
    }
    // Peers start only once the driver has announced itself. One still running from before is
    // kept, and the PC peer is skipped when the test plays that part.
    for (Peer* p : {&pc_, &debugger_})
        if ((p != &pc_ || own_pc_) && (!p->process || !p->process->Running())) StartPeer(*p, p == &debugger_);
    return true;
}

void Site::StartPeer(Peer& peer, bool debugger) {
    // The last lines of the ended process are taken now, because peer.seen restarts at 0 for the
    // new one and they could not be reached afterwards.
    if (peer.process) {
        TakeLines(peer, debugger);
        peer.past_stderr += peer.process->Stderr();
    }
    std::vector<std::string> args = {debugger ? "debugger" : "user", "--wait", "20000"};
    if (debugger) args.insert(args.end(), {"--service", debugger_name_});
    peer.process = std::make_unique<Process>(debugger ? debugger_path_ : BuiltProgram("tools/zarn-dde"), args,
                                             root_.path(), Env());
    peer.seen = 0;
    ++peer.starts;
}

// Answers each complete line the peer printed since the last turn.
void Site::TakeLines(Peer& peer, bool debugger) {
    // Stdout gives the output from the beginning each time; peer.seen marks how far it was
    // handled. A line without its newline yet waits for a later turn.
    std::string out = peer.process->Stdout();
    for (;;) {
        size_t nl = out.find('\n', peer.seen);
        if (nl == std::string::npos) break;
        std::string line = out.substr(peer.seen, nl - peer.seen);
        peer.seen = nl + 1;
        std::vector<std::string> f = SplitAt(line, "<01>");
        if (debugger) {
            ++debugger_received_[line];
            // "T" digit first: the debugger's data carry no terminal number.
            if (f[0].size() == 2 && f[0][0] == 'T' && f.size() > 1)
                peer.process->WriteStdin(std::string(1, f[0][1]) + "D:" + f[0] + "," + f[1] + "\n");
            continue;
        }
        ++pc_received_[line];
        // A message for the debugger is re-offered here when the debugger
        // is slow; a PC application leaves it alone.
        if (f.size() > 2 && f[0].size() == 1 && f[1] != "Y.")
            peer.process->WriteStdin(f[0] + "R:" + f[1] + "," + f[2] + "\n");
    }
}

// driver_ stays set after the kill, so its log can still be read and the next StartDriver can save
// it.
void Site::KillDriver() {
    if (!driver_) return;
    driver_->Signal(SIGKILL);
    driver_->Wait(10000);
}

int Site::StopDriver() {
    if (!driver_) return -1;
    driver_->Signal(SIGTERM);
    return driver_->Wait(10000);
}

void Site::PauseDriver() {
    if (driver_) driver_->Signal(SIGSTOP);
}

void Site::ResumeDriver() {
    if (driver_) driver_->Signal(SIGCONT);
}

bool Site::DriverRunning() { return driver_ && driver_->Running(); }

// A peer that ends while the driver is down stays down here; StartDriver brings it back.
void Site::Pump() {
    bool driver_up = DriverRunning();
    for (Peer* p : {&pc_, &debugger_}) {
        if (!p->process) continue;
        TakeLines(*p, p == &debugger_);
        if (driver_up && !p->process->Running()) StartPeer(*p, p == &debugger_);
    }
}

bool Site::SimulatorRunning() { return sim_ && sim_->Running(); }

int Site::SimulatorExit(int timeout_ms) { return sim_ ? sim_->Wait(timeout_ms) : -1; }

int Site::RunSimulatorToEnd(int timeout_ms) {
    int64_t deadline = NowMs() + timeout_ms;
    while (SimulatorRunning()) {
        // On a time-out zarnsim is left running, so its output can still be examined.
        if (NowMs() > deadline) return -1;
        Pump();
        Sleep(5);
    }
    // One more turn takes what the peers printed between the last turn and the end of zarnsim.
    Pump();
    return SimulatorExit(1000);
}

// The leading newline limits the count to lines that begin with "Rx #". A line still being written
// already counts here, while NewRxTexts waits for its end.
int Site::DriverRxCount() { return driver_ ? int(Count(driver_->Stdout(), "\nRx #")) : 0; }

int Site::TotalRxCount() { return past_rx_ + DriverRxCount(); }

std::vector<std::string> Site::NewRxTexts() {
    std::vector<std::string> texts;
    texts.swap(pending_rx_);
    if (!driver_) return texts;
    // "Rx #12  [3]: <3C.104>": the text between "<" and the line's end.
    std::string log = driver_->Stdout();
    for (;;) {
        size_t at = log.find("\nRx #", rx_scan_);
        if (at == std::string::npos) break;
        size_t eol = log.find('\n', at + 1);
        if (eol == std::string::npos) break;  // the line is not all there yet
        size_t open = log.find("]: <", at);
        // open + 4 skips "]: <", and the closing ">" stays in a short text: "<3C.104>" gives
        // "3C.104>". Requiring open < eol keeps a line without that mark from borrowing the next
        // line's.
        if (open != std::string::npos && open < eol) texts.push_back(log.substr(open + 4, std::min<size_t>(24, eol - open - 4)));
        // Stops on the newline, not after it, since that same newline begins the match for an "Rx
        // #" line directly below.
        rx_scan_ = eol;
    }
    return texts;
}

// Element 0 is the first start, and the current driver's log, as far as it has got, comes last.
std::vector<std::string> Site::DriverLogsByStart() {
    std::vector<std::string> logs = past_driver_out_;
    if (driver_) logs.push_back(driver_->Stdout());
    return logs;
}

std::string Site::DriverLogs() {
    std::string all;
    for (const std::string& log : DriverLogsByStart()) all += log;
    return all;
}

std::string Site::SimulatorOutput() { return sim_ ? sim_->Stdout() + sim_->Stderr() : ""; }

std::string Site::Diagnostics() {
    std::string d;
    // The run cannot go right without its files.
    if (!PathExists(run_dir_ + "/config.neb"))
        d += "*** the working directory " + run_dir_ + " lost its files: removed from outside the test?\n";
    // Filtered before it is cut, so the 60 lines are not spent on steps that went well.
    d += "--- zarnsim (steps that went well left out; last lines):\n" + Tail(SimulatorNews(SimulatorOutput()), 60);
    d += "\n--- driver standard error (all starts, last lines):\n" +
         Tail(past_driver_err_ + (driver_ ? driver_->Stderr() : ""), 30);
    d += "\n--- driver log (last lines):\n" + Tail(DriverLogs(), 30);
    for (Peer* p : {&pc_, &debugger_}) {
        d += std::string("\n--- ") + (p == &pc_ ? "PC application" : "debugger") + ", " + std::to_string(p->starts) +
             " starts, standard error (last lines):\n" +
             Tail(p->past_stderr + (p->process ? p->process->Stderr() : ""), 10);
    }
    return d + "\n";
}
