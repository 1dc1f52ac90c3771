// A whole "C." update series over a large archive, as a terminal runs it:
// 1 000 000 records of 100 bytes, 10 of them changed since the terminal's
// image was made. Its time is compared with the floor of the same work in
// the same run: one pread + memcmp pass over the archive and the image (read
// both files once, find what differs); `cmp -l` is printed beside it.
// Not measured: a cold page cache, the line. The series runs twice over:
//  - the dialogue alone, in this process, with the status record read from
//    and written to the status file around each request, as the session does;
//  - the real driver, zarndrv --headless, asked over a pseudo-terminal in
//    framed messages.
//
//   bench_firmware_update [records]     prints times and ratios
#include "config/config_reader.h"
#include "status/status_file.h"
#include "support/bench_files.h"
#include "support/line_frames.h"
#include "support/object_file_writer.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/temp_dir.h"
#include "terminal/firmware.h"
#include "terminal/object_file.h"
#include "core/log_print.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace zarn::config;
using namespace zarn::core;
using namespace zarn::status;
using namespace zarn::terminal;

extern char** environ;

namespace {

constexpr int RecLen = 100;  // "S12S85": 12 + 85 + the closing 3 bytes
constexpr int Changed = 10;
constexpr int Terminal = 5;

void MakeRecord(char* out, long k, char mark) {
    char key[16];
    std::snprintf(key, sizeof key, "%c%010ld", mark, k);
    std::snprintf(out, RecLen + 1, "%-12.12s%-85.85s@\r\n", key, "cliente via roma 12 milano 20100 tel 02 1234567 note nessuna");
}

// A status file whose record for the terminal is past its global load, so
// the next "C." series is an update.
void MakeStatusFile(const std::string& dir) {
    TipoFileStatusRec rec{};
    rec.ProVUD = 0xFFFF;
    rec.AggFrst = 1;
    std::snprintf(rec.FileObj.data(), rec.FileObj.size(), "prog.obj");
    std::string bytes(size_t(StatusFileSize), '\0');
    for (int n = 0; n < StatusRecCount; ++n)
        EncodeStatusRec(rec, reinterpret_cast<unsigned char*>(&bytes[size_t(n) * StatusRecSize]));
    WriteFileBytes(dir + "/zarnsts.tmp", bytes);
}

struct SeriesResult {
    bool ok;
    double seconds;
    long requests;
    long lines;
};

// Counts the lines of a reply body and checks the shape of the series.
struct SeriesCheck {
    long requests = 0, lines = 0;
    bool header = false, end = false, bad = false;
    void Reply(const std::string& r) {
        ++requests;
        if (r == "\x03") end = true;
        else if (r == "\x02" "CLI\x01" "M\x01" "0") header = true;
        else if (!r.empty() && r[0] != '\x02') {
            lines += 1;
            for (char c : r) lines += c == '\x0c';
        } else if (!r.empty()) {
            bad = true;
        }
    }
    bool Ok() const { return header && end && !bad && lines == Changed; }
};

// The series against the dialogue in this process.
SeriesResult SeriesInProcess(const std::string& dir) {
    if (chdir(dir.c_str()) != 0) return {false, 0, 0, 0};
    ConfigRec.NumeroSecondiTimeout = 40;
    ConfigRec.Verboso = 0;
    ZarnVerbose = 0;
    FileStatusRec = TipoFileStatusRec{};
    std::snprintf(FileStatusRec.FileObj.data(), FileStatusRec.FileObj.size(), "prog.obj");
    char obj[] = "prog.obj";
    if (ReadTestaOBJ(0, obj) != 0) return {false, 0, 0, 0};
    GROUPVUD[Terminal] = 0;
    GRP = 0;

    SeriesCheck check;
    double t0 = NowSeconds();
    for (int n = 1; !check.end && n < 10000; ++n) {
        std::string r = "C." + std::to_string(n) + "\x01";
        ReadStatusFile(Terminal);
        gest_firmware(Terminal, n, r.c_str());
        FirmStoreReply(Terminal);
        FirmApplyImage(Terminal);
        check.Reply(t.data());
    }
    double secs = NowSeconds() - t0;
    return {check.Ok(), secs, check.requests, check.lines};
}

// The same series through the running driver.
SeriesResult SeriesOverDriver(const std::string& dir, const std::string& dde_dir) {
    Pty pty;
    WriteFileBytes(dir + "/config.neb", "COM = 1,9600,N,8,1\nCOM1 = " + pty.slave_path() +
                                            "\nSTX = 1\nV = 0\nONLINE = 40\nP0 = 5-5:prog.src\n");
    Process driver(BuiltProgram("zarndrv"), {"--headless"}, dir, {"ZARN_DDE_DIR=" + dde_dir});
    auto ask = [&](const std::string& body, int timeout_ms) {
        pty.Write(LineFrame(std::string(1, '0' + Terminal) + body));
        std::string got = pty.ReadUntilSuffix("\x1F", timeout_ms);
        size_t cr = got.rfind('\r');
        if (got.size() < 2 || cr == std::string::npos || got[0] != '\x1E') return std::string("\x7f");
        return got.substr(2, cr - 2);
    };
    // Wait until the driver answers: an interactive text gets no reply, so
    // ask for the barcode, which also leaves the update list selected.
    bool up = false;
    for (int i = 0; i < 100 && !up; i++) up = ask("B.0\x03", 100) != "\x7f";
    if (!up) return {false, 0, 0, 0};

    SeriesCheck check;
    double t0 = NowSeconds();
    for (int n = 1; !check.end && n < 10000; ++n) {
        std::string r = ask("C." + std::to_string(n) + "\x01", 60000);
        if (r == "\x7f") break;
        check.Reply(r);
    }
    double secs = NowSeconds() - t0;
    driver.Signal(SIGTERM);
    driver.Wait(10000);
    return {check.Ok(), secs, check.requests, check.lines};
}

}  // namespace

int main(int argc, char** argv) {
    long records = argc > 1 ? std::atol(argv[1]) : 1000000;
    TempDir dir;
    const std::string arc = dir.file("cli.d05"), img = dir.file("cli.i05"), saved = dir.file("saved.img");
    MakeArchiveAndImage(arc, img, records, Changed, RecLen, MakeRecord);
    if (RunProgram({"cp", img, saved}) != 0) return 2;
    ObjectFileSpec layout;
    layout.file_pack = {"CLI S12S85"};
    layout.agg_first = {"CLI;RI"};
    layout.agg_files = {"CLI;RI"};
    WriteObjectFile(dir.file("prog.obj"), layout);
    WriteFileBytes(dir.file("prog.ob3"), "");

    // Baselines, page cache warm: the best of five.
    long scan_found = 0;
    double scan_best = BestScanSeconds(arc, img, RecLen, 5, &scan_found);
    if (scan_found != Changed) {
        std::fprintf(stderr, "the scan found %ld records that differ, not %d\n", scan_found, Changed);
        return 1;
    }
    const std::string cmp_out = dir.file("cmp.out");
    double cmp_best = 1e9;
    for (int i = 0; i < 5; i++) {
        double t0 = NowSeconds();
        RunProgram({"cmp", "-l", arc, img}, nullptr, cmp_out.c_str());
        cmp_best = std::min(cmp_best, NowSeconds() - t0);
    }

    auto best_of = [&](auto series) {
        SeriesResult best{false, 1e9, 0, 0};
        for (int i = 0; i < 3; i++) {
            RunProgram({"cp", saved, img});
            MakeStatusFile(dir.path());
            SeriesResult r = series();
            if (!r.ok) {
                std::fprintf(stderr, "unexpected series: %ld requests, %ld lines\n", r.requests, r.lines);
                return SeriesResult{false, 0, r.requests, r.lines};
            }
            if (RunProgram({"cmp", "-s", arc, img}) != 0) {
                std::fprintf(stderr, "the image differs from the archive after the series\n");
                return SeriesResult{false, 0, r.requests, r.lines};
            }
            if (r.seconds < best.seconds) best = r;
        }
        return best;
    };
    SeriesResult local = best_of([&] { return SeriesInProcess(dir.path()); });
    if (!local.ok) return 1;
    TempDir dde;
    SeriesResult driver = best_of([&] { return SeriesOverDriver(dir.path(), dde.path()); });
    if (!driver.ok) return 1;

    double local_ratio = local.seconds / scan_best;
    double driver_ratio = driver.seconds / scan_best;
    std::printf("archive: %ld records of %d bytes, %d changed\n", records, RecLen, Changed);
    std::printf("floor, pread + memcmp scan: %.3f s; cmp -l: %.3f s (%.2f x the scan)\n", scan_best, cmp_best,
                cmp_best / scan_best);
    std::printf("dialogue:  %.3f s  ratio %.2f to the scan (target <= 1.30) %s, %.2f to cmp -l; %ld requests, %ld lines\n",
                local.seconds, local_ratio, local_ratio <= 1.3 ? "met" : "MISSED", local.seconds / cmp_best,
                local.requests, local.lines);
    std::printf("driver:    %.3f s  ratio %.2f to the scan (target <= 1.30) %s, %.2f to cmp -l; %ld requests, %ld lines\n",
                driver.seconds, driver_ratio, driver_ratio <= 1.3 ? "met" : "MISSED", driver.seconds / cmp_best,
                driver.requests, driver.lines);
    return 0;
}
