// A whole "W." update series over a large archive, as a terminal runs it:
// 1 000 000 records of 100 bytes, 10 of them changed since the image was
// made. Its time is compared with the floor of the same work in the same
// run: one pread + memcmp pass over the archive and the image (the least any
// update must do: read both files once and find what differs); `cmp -l` of
// the two files is printed beside it. It also counts the bytes the series
// reads (rchar of /proc) against the size of the two files.
// Not measured: a cold page cache (every run reads warm files), the line.
// The series runs twice over:
//  - the update function alone, in a child process of its own, with the
//    status record read and written around each request;
//  - the real driver, zarndrv --headless, asked over a pseudo-terminal in
//    framed messages; its peak memory is read from /proc before it stops.
//
//   bench_archive_update [records]     prints times, ratio and peak memory
#include "config/config_reader.h"
#include "status/status_file.h"
#include "terminal/archive.h"
#include "terminal/params.h"
#include "support/bench_files.h"
#include "support/line_frames.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace zarn::config;
using namespace zarn::status;
using namespace zarn::terminal;

extern char** environ;

namespace {

constexpr int LenRec = 100;
constexpr int Changed = 10;
constexpr int Terminal = 5;

void MakeRecord(char* out, long k, char mark) {
    std::snprintf(out, LenRec + 1, "%c%010ld %-85.85s@\r\n", mark, k, "cliente via roma 12 milano 20100 tel 02 1234567 note nessuna");
}

// The terminal's side of the series: ask, apply the entries, ask for the
// record after the last one received, until the reply is the record count.
// The status record is read and written around each request as the driver
// does. Prints requests, records received and seconds.
int Series(const std::string& dir) {
    if (chdir(dir.c_str()) != 0) return 2;
    ConfigRec.NumeroSecondiTimeout = 40;
    ConfigRec.Verboso = 0;
    ControlStatusFile();

    static std::array<TipoParam, 16> P;
    static char Tx[265];
    auto request = [&](long r, const char* name) {
        for (auto& p : P) p[0] = 0;
        std::snprintf(P[0].data(), P[0].size(), "W.%ld", r);
        std::snprintf(P[1].data(), P[1].size(), "%s", name);
        IsParamNotEmpty = 255;
        ReadStatusFile(Terminal);
        int rc = FunzAggiornamento(Tx, P, Terminal);
        WriteStatusFile(Terminal);
        return rc;
    };

    long long read0 = ReadBytesOf(0);
    double t0 = NowSeconds();
    long requests = 0, received = 0, r = 1;
    int rc = request(r, "0cli");
    requests++;
    while (rc == 0 && std::strchr(Tx, 0x01)) {
        for (const char* e = Tx; (e = std::strchr(e, 0x01)) != nullptr; e++) received++;
        // The last entry's number: digits just before the last separator.
        const char* sep = std::strrchr(Tx, 0x01);
        const char* d = sep;
        while (d > Tx && d[-1] >= '0' && d[-1] <= '9') d--;
        r = std::strtol(d, nullptr, 10) + 1;
        rc = request(r, "");
        requests++;
    }
    double t1 = NowSeconds();
    long long read = ReadBytesOf(0) - read0;
    std::printf("%ld %ld %.6f %lld %s\n", requests, received, t1 - t0, read, rc == 0 ? Tx : "failed");
    return rc;
}

long PeakKib(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

struct DriverRun {
    bool ok;
    double seconds;
    long requests;
    long peak_kib;
};

// The same series through the running driver.
DriverRun SeriesOverDriver(const std::string& dir, const std::string& dde_dir, long records) {
    Pty pty;
    WriteFileBytes(dir + "/config.neb", "COM = 1,9600,N,8,1\nCOM1 = " + pty.slave_path() + "\nSTX = 1\nV = 0\nONLINE = 40\n");
    std::string program = BuiltProgram("zarndrv");
    Process driver(program, {"--headless"}, dir, {"ZARN_DDE_DIR=" + dde_dir});
    // With V = 0 the log is silent: wait until the driver answers on the line.
    std::string probe;
    for (int i = 0; i < 100 && probe.empty(); i++) {
        pty.Write(LineFrame(std::string(1, '0' + Terminal) + "W.1"));  // a continuation with no update: 0x16 0x16
        probe = pty.ReadUntilSuffix("\x1F", 100);
    }
    if (probe.empty()) return {false, 0, 0, 0};

    auto ask = [&](const std::string& body) {
        pty.Write(LineFrame(std::string(1, '0' + Terminal) + body));
        std::string got = pty.ReadUntilSuffix("\x1F", 60000);
        size_t cr = got.find('\r');
        return got.size() > 2 && cr != std::string::npos ? got.substr(2, cr - 2) : std::string();
    };
    double t0 = NowSeconds();
    long requests = 1, received = 0;
    std::string reply = ask("W.1\x01" "0cli");
    while (reply.find('\x01') != std::string::npos) {
        for (char c : reply) received += c == '\x01';
        size_t sep = reply.rfind('\x01');
        size_t d = sep;
        while (d > 0 && reply[d - 1] >= '0' && reply[d - 1] <= '9') d--;
        long r = std::atol(reply.substr(d, sep - d).c_str()) + 1;
        reply = ask("W." + std::to_string(r) + "\x01");
        requests++;
    }
    double secs = NowSeconds() - t0;
    long peak = PeakKib(driver.pid());
    driver.Signal(SIGTERM);
    driver.Wait(10000);
    bool ok = received == Changed && std::atol(reply.c_str()) == records;
    if (!ok) std::fprintf(stderr, "unexpected driver series: %ld records, last reply %s\n", received, reply.c_str());
    return {ok, secs, requests, peak};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--series") == 0) return Series(argv[2]);
    long records = argc > 1 ? std::atol(argv[1]) : 1000000;

    TempDir dir;
    const std::string arc = dir.file("cli.dxx"), img = dir.file("cli.i05"), saved = dir.file("saved.img");
    MakeArchiveAndImage(arc, img, records, Changed, LenRec, MakeRecord);
    if (RunProgram({"cp", img, saved}, nullptr) != 0) return 2;

    // Baselines, page cache warm: the best of five.
    long scan_found = 0;
    double scan_best = BestScanSeconds(arc, img, LenRec, 5, &scan_found);
    if (scan_found != Changed) {
        std::fprintf(stderr, "the scan found %ld records that differ, not %d\n", scan_found, Changed);
        return 1;
    }
    rusage ru{};
    const std::string cmp_out = dir.file("cmp.out");
    double cmp_best = 1e9;
    for (int i = 0; i < 5; i++) {
        double t0 = NowSeconds();
        RunProgram({"cmp", "-l", arc, img}, &ru, cmp_out.c_str());
        double t = NowSeconds() - t0;
        if (t < cmp_best) cmp_best = t;
    }

    // The series, best of three, each from the old image.
    double series_best = 1e9;
    long long series_read = 0;
    long peak_kib = 0;
    std::string result;
    for (int i = 0; i < 3; i++) {
        RunProgram({"cp", saved, img}, nullptr);
        unlink(dir.file("zarnsts.tmp").c_str());
        int fds[2];
        if (pipe(fds) != 0) return 2;
        std::string self = argv[0];
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        const char* child_argv[] = {self.c_str(), "--series", dir.path().c_str(), nullptr};
        pid_t pid;
        double t0 = NowSeconds();
        if (posix_spawn(&pid, self.c_str(), &fa, nullptr, const_cast<char**>(child_argv), environ) != 0) return 2;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        char buf[512];
        ssize_t n = read(fds[0], buf, sizeof buf - 1);
        close(fds[0]);
        int status = 0;
        rusage cru{};
        wait4(pid, &status, 0, &cru);
        double whole = NowSeconds() - t0;
        if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "series failed\n");
            return 1;
        }
        buf[n] = 0;
        long requests = 0, received = 0;
        double secs = 0;
        long long read = 0;
        char last[300] = "";
        std::sscanf(buf, "%ld %ld %lf %lld %299s", &requests, &received, &secs, &read, last);
        if (received != Changed || std::atol(last) != records) {
            std::fprintf(stderr, "unexpected series: %s", buf);
            return 1;
        }
        if (RunProgram({"cmp", "-s", arc, img}, nullptr) != 0) {
            std::fprintf(stderr, "image differs from the archive after the series\n");
            return 1;
        }
        if (secs < series_best) {
            series_best = secs;
            series_read = read;
            char line[200];
            std::snprintf(line, sizeof line, "%ld requests, %ld records sent, child process %.3f s", requests, received, whole);
            result = line;
        }
        if (cru.ru_maxrss > peak_kib) peak_kib = cru.ru_maxrss;
    }

    // The driver, best of three, each from the old image.
    TempDir dde;
    DriverRun best{false, 1e9, 0, 0};
    for (int i = 0; i < 3; i++) {
        RunProgram({"cp", saved, img}, nullptr);
        unlink(dir.file("zarnsts.tmp").c_str());
        DriverRun run = SeriesOverDriver(dir.path(), dde.path(), records);
        if (!run.ok) return 1;
        if (RunProgram({"cmp", "-s", arc, img}, nullptr) != 0) {
            std::fprintf(stderr, "image differs from the archive after the driver's series\n");
            return 1;
        }
        if (run.seconds < best.seconds) best = run;
    }

    double ratio = series_best / scan_best;
    double peak_mib = peak_kib / 1024.0;
    double driver_ratio = best.seconds / scan_best;
    double driver_mib = best.peak_kib / 1024.0;
    double files = double(2 * records * LenRec);
    double read_ratio = double(series_read) / files;
    std::printf("archive: %ld records of %d bytes, %d changed\n", records, LenRec, Changed);
    std::printf("series:  %s\n", result.c_str());
    std::printf("floor, pread + memcmp scan: %.3f s; cmp -l: %.3f s (%.2f x the scan)\n", scan_best, cmp_best,
                cmp_best / scan_best);
    std::printf("update function: %.3f s  ratio %.2f to the scan (target <= 1.30) %s, %.2f to cmp -l; "
                "peak memory %.1f MiB (target < 64) %s\n",
                series_best, ratio, ratio <= 1.3 ? "met" : "MISSED", series_best / cmp_best, peak_mib,
                peak_mib < 64 ? "met" : "MISSED");
    std::printf("bytes read by the series: %lld = %.2f x archive + image (target <= 1.05) %s\n", series_read,
                read_ratio, read_ratio <= 1.05 ? "met" : "MISSED");
    std::printf("driver:          %.3f s  ratio %.2f to the scan (target <= 1.30) %s, %.2f to cmp -l; "
                "peak memory %.1f MiB (target < 64) %s; %ld requests\n",
                best.seconds, driver_ratio, driver_ratio <= 1.3 ? "met" : "MISSED", best.seconds / cmp_best,
                driver_mib, driver_mib < 64 ? "met" : "MISSED", best.requests);
    return 0;
}
