// Start-up time and resident memory of the headless driver, against a Qt
// Core program that does the least a driver must before its line is open
// (bench/floor/qtcore_floor.cpp), both measured in the same run: from the
// fork to the line on stdout that says the line is open, and the resident
// set (VmRSS) at that moment. Five runs each, alternating; min, median and
// max of the ratios. Then a first start with 80 configured terminals (the
// status file made and every record given its program files) against a
// restart of the same driver, both on this machine's disk. Then the idle
// driver's wake-ups: the context switches
// it makes (voluntary_ctxt_switches of /proc) over 2 s once nothing is
// armed (3 s after its last log line), per second; the target is 0. And
// its wake-ups with traffic on the line: a setup question of the network
// controller every 2 s (answered by the driver itself, nothing offered to a
// PC application), over 8 s, per second, against the floor reading the
// same frames; the target is at most twice the floor's (a frame's read,
// its reply, its log line). Not measured: a cold page cache or a first start
// after boot (libraries are warm after the first run), windows, a PC
// application's answers.
//
//   bench_startup [runs]     default 5
#include "support/process.h"  // BuiltProgram
#include "support/object_file_writer.h"
#include "support/pty.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

long long NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

long StatusField(pid_t pid, const char* field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

long RssKib(pid_t pid) { return StatusField(pid, "VmRSS:"); }

struct Start {
    bool ok = false;
    double ms = 0;
    long rss_kib = 0;
    double idle_wakeups = -1;  // per second, when asked for
};

// What to do once the program is ready: measure its wake-ups idle, or with
// a frame every 2 s written to the line's other end.
enum class After { Nothing, Idle, Traffic };

// Runs program with args in dir until its stdout holds ready, then stops it.
Start Measure(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
              const std::string& env, const std::string& ready, After after = After::Nothing,
              Pty* line = nullptr) {
    int out[2];
    if (pipe(out) != 0) return {};
    long long t0 = NowNs();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(out[0]);
        if (chdir(dir.c_str()) != 0) _exit(126);
        if (!env.empty()) putenv(const_cast<char*>(env.c_str()));
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    Start s;
    std::string got;
    char buf[4096];
    while (got.find(ready) == std::string::npos) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, size_t(n));
    }
    if (got.find(ready) != std::string::npos) {
        s.ms = double(NowNs() - t0) / 1e6;
        s.rss_kib = RssKib(pid);
        s.ok = s.rss_kib > 0;
        if (after == After::Idle) {
            sleep(3);
            long before = StatusField(pid, "voluntary_ctxt_switches:");
            sleep(2);
            long now = StatusField(pid, "voluntary_ctxt_switches:");
            s.idle_wakeups = double(now - before) / 2.0;
        } else if (after == After::Traffic) {
            sleep(3);
            long before = 0;
            for (int frame = 0; frame <= 4; ++frame) {
                if (frame == 1) before = StatusField(pid, "voluntary_ctxt_switches:");
                line->Write("/COM\r");
                sleep(2);
                line->ReadFor(0);  // the driver's answer
            }
            long now = StatusField(pid, "voluntary_ctxt_switches:");
            s.idle_wakeups = double(now - before) / 8.0;
        }
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(out[0]);
    return s;
}

void Print(const char* what, std::vector<double> r, double target, bool below) {
    std::sort(r.begin(), r.end());
    double median = r[(r.size() - 1) / 2];
    bool met = below ? median <= target : median >= target;
    std::printf("%-44s min %5.2f  median %5.2f  max %5.2f  (target %s %.2f) %s\n", what, r.front(), median, r.back(),
                below ? "<=" : ">=", target, met ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    if (runs < 1) return 2;
    TempDir work, dde;
    Pty pty;
    WriteFileBytes(work.file("config.neb"), "COM = 1,9600,N,7,1\nCOM1 = " + pty.slave_path() + "\n");
    const std::string driver = BuiltProgram("zarndrv"), floor = BuiltProgram("bench/qtcore_floor");
    const std::string opened = "... OK: Linea di comunicazione aperta";
    const std::string env = "ZARN_DDE_DIR=" + dde.path();
    // One run of each first, not counted: the libraries into the page cache.
    Measure(driver, {"--headless"}, work.path(), env, opened);
    Measure(floor, {pty.slave_path()}, work.path(), "", "line open");
    std::vector<double> time_ratio, rss_ratio;
    for (int i = 0; i < runs; i++) {
        Start d = Measure(driver, {"--headless"}, work.path(), env, opened);
        Start f = Measure(floor, {pty.slave_path()}, work.path(), "", "line open");
        if (!d.ok || !f.ok) {
            std::fprintf(stderr, "run %d: %s did not open its line\n", i, d.ok ? "the floor" : "the driver");
            return 1;
        }
        std::printf("run %d: driver %.2f ms, %ld KiB; floor %.2f ms, %ld KiB\n", i, d.ms, d.rss_kib, f.ms, f.rss_kib);
        time_ratio.push_back(d.ms / f.ms);
        rss_ratio.push_back(double(d.rss_kib) / double(f.rss_kib));
    }
    Print("headless start-up to line open / floor", time_ratio, 1.3, true);
    Print("headless resident memory / floor", rss_ratio, 1.15, true);
    Start idle = Measure(driver, {"--headless"}, work.path(), env, opened, After::Idle);
    std::printf("%-44s %.1f per second (target 0) %s\n", "idle wake-ups, nothing armed", idle.idle_wakeups,
                idle.ok && idle.idle_wakeups == 0 ? "met" : "MISSED");
    // A first start with 80 configured terminals (the status file made, each
    // record given its program files in one entry of the log) against a
    // restart, on this machine's disk.
    TempDir eighty;
    WriteFileBytes(eighty.file("config.neb"),
                   "COM = 1,9600,N,7,1\nCOM1 = " + pty.slave_path() + "\nP0 = 0-79:prog.src\n");
    WriteObjectFile(eighty.file("prog.obj"), ObjectFileSpec{});
    std::vector<double> first_ratio;
    for (int i = 0; i < runs; i++) {
        std::remove(eighty.file("zarnsts.tmp").c_str());
        std::remove(eighty.file("zarnwal.tmp").c_str());
        Start first = Measure(driver, {"--headless"}, eighty.path(), env, opened);
        Start again = Measure(driver, {"--headless"}, eighty.path(), env, opened);
        if (!first.ok || !again.ok) {
            std::fprintf(stderr, "run %d: the driver with 80 terminals did not open its line\n", i);
            return 1;
        }
        std::printf("run %d: 80 terminals, first start %.2f ms, restart %.2f ms\n", i, first.ms, again.ms);
        first_ratio.push_back(first.ms / again.ms);
    }
    Print("first start, 80 terminals / restart", first_ratio, 1.5, true);
    Start busy = Measure(driver, {"--headless"}, work.path(), env, opened, After::Traffic, &pty);
    Start busy_floor = Measure(floor, {pty.slave_path()}, work.path(), "", "line open", After::Traffic, &pty);
    double ratio = busy_floor.idle_wakeups > 0 ? busy.idle_wakeups / busy_floor.idle_wakeups : -1;
    std::printf("%-44s %.1f per second, floor %.1f: ratio %.2f (target <= 2) %s\n",
                "wake-ups, a frame every 2 s / floor", busy.idle_wakeups, busy_floor.idle_wakeups, ratio,
                busy.ok && busy_floor.ok && ratio >= 0 && ratio <= 2 ? "met" : "MISSED");
    return 0;
}
