// Each kind of series on a slow disk: fdatasync and fsync of the file seam
// (util/file_ops.h) take an added S of 0, 2 and 10 ms (an SSD, an eMMC card,
// a busy disk), the line is paced at 115 200 baud 7E1 (11 520 bytes/s), and
// each request's exchange time (its bytes in at the line's rate, the
// driver's work, the reply's bytes out at the line's rate) is set against
// its floor: the line time of both plus one S for a reply that stores
// something (the one sync the write-ahead log needs), the line time alone
// for one that stores nothing (the setup question). The driver runs in
// this process on a simulated line, the terminal is zarnsim's, the files
// are real, on a tmpfs (/dev/shm when there is one), so that S is the whole
// of a sync's cost.
//
// Prints per kind and S: requests, replies that stored something, syncs per
// such reply (the log's), the checkpoints per series and their syncs per
// series ("ckpt syncs"), the
// median exchange and line times (each over the series, not a pair), and
// the median of the requests' exchange / floor ratios: the figure the
// target (<= 1.1) is for. The first start against a restart is in
// bench_startup, with the real program.
//
// Not measured: a real card's variance (S here is a fixed sleep after the
// real call), a real disk's own sync time, the serial port's own latency
// and the link's framing bytes (the line runs unframed), and the
// terminal's thinking time.
//
//   bench_slow_disk [rounds]    series per kind and S (default 3)
#include "fixture.h"
#include "scenario.h"
#include "terminal.h"

#include "link/link_frame.h"
#include "link/serial_driver.h"
#include "platform/serial/comm_fake.h"
#include "session/session.h"
#include "status/status_file.h"
#include "support/in_process_driver.h"
#include "support/recording_window.h"
#include "support/temp_dir.h"
#include "terminal/object_file.h"
#include "terminal/params.h"
#include "util/file_ops.h"
#include "util/write_ahead_log.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace zarn::link;
using namespace zarn::session;
using namespace zarn::status;
using namespace zarn::terminal;
using namespace zarn::util;

namespace {

constexpr double kLineBytesPerSecond = 115200.0 / 10;  // 7E1: start, 7 data, parity, stop
constexpr int kTerm = 1;

long long NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void SleepUntil(long long ns) {
    timespec ts{time_t(ns / 1000000000LL), long(ns % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

long long LineNs(size_t bytes) { return (long long)(double(bytes) * 1e9 / kLineBytesPerSecond); }

// The slow disk: every sync of the seam takes S more.
long long AddedNs = 0;
long Syncs = 0;
void Slow() {
    ++Syncs;
    if (AddedNs) SleepUntil(NowNs() + AddedNs);
}
int SlowFdatasync(int fd) {
    int rc = RealFileSys.fdatasync(fd);
    Slow();
    return rc;
}
int SlowFsync(int fd) {
    int rc = RealFileSys.fsync(fd);
    Slow();
    return rc;
}

platform::FakeCommLine Line;

bool Start() { return StartInProcessDriver() == 1; }

std::string Serve(int term, const std::string& body) { return ServeInProcess(term, body); }

sim::Step MakeStep(sim::Action a, const std::string& name = "") {
    sim::Step st;
    st.action = a;
    st.name = name;
    st.terms = {kTerm};
    st.line = 1;
    return st;
}

struct Exchange {
    double ms = 0, line_ms = 0, floor_ms = 0;
    bool stored = false;
};

struct Figures {
    int requests = 0, stored = 0;
    long commit_syncs = 0, checkpoints = 0, checkpoint_syncs = 0;
    std::vector<Exchange> x;
};

// One request over the paced line.
Exchange Paced(int term, const std::string& body, std::string* reply, Figures& f) {
    const long syncs = Syncs;
    const LogCounts before = LogStats();
    const long long t0 = NowNs();
    SleepUntil(t0 + LineNs(body.size() + 2));  // the terminal's digit, the body, CR
    *reply = Serve(term, body);
    SleepUntil(NowNs() + LineNs(reply->size() + 2));
    Exchange e;
    e.ms = double(NowNs() - t0) / 1e6;
    e.line_ms = double(LineNs(body.size() + reply->size() + 4)) / 1e6;
    const LogCounts after = LogStats();
    const long commits = after.commits - before.commits;
    e.stored = commits > 0;
    e.floor_ms = e.line_ms + (e.stored ? double(AddedNs) / 1e6 : 0);
    ++f.requests;
    if (e.stored) ++f.stored;
    f.commit_syncs += commits;
    f.checkpoints += after.checkpoints - before.checkpoints;
    f.checkpoint_syncs += (Syncs - syncs) - commits;
    return e;
}

bool RunStep(sim::Fixture& fx, sim::Terminal& t, const sim::Step& st, const std::string& dir, Figures* f) {
    sim::Context cx;
    cx.fx = &fx;
    cx.dir = dir;
    sim::Report report;
    cx.report = &report;
    sim::BeginStep(t, st);
    Figures unused;
    for (int i = 0; i < 3000 && !t.run.done && report.failures.empty(); ++i) {
        sim::Request rq;
        if (!sim::NextRequest(t, st, cx, &rq)) break;
        std::string reply;
        Exchange e = Paced(kTerm, rq.body, &reply, f ? *f : unused);
        if (f) f->x.push_back(e);
        sim::TakeReply(t, st, cx, reply);
    }
    if (!report.failures.empty()) std::fprintf(stderr, "%s\n", report.failures[0].c_str());
    return t.run.done && report.failures.empty();
}

struct Kind {
    const char* name;
    std::vector<sim::Step> before;
    bool edit;
    sim::Step step;
    bool setup_question = false;
};

void Edit(sim::Fixture& fx, const std::string& dir, const std::string& name) {
    const sim::TransferArchive* a = sim::FindTransfer(fx, name);
    std::string err;
    if (!a || sim::EditPcFile(dir + "/" + sim::TransferFileOf(*a, kTerm), a->decl, "change", 40, 99, &err) != 0)
        std::fprintf(stderr, "edit: %s\n", err.c_str());
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool RunKind(sim::Fixture& fx, const Kind& k, int rounds, Figures& f) {
    TempDir base;
    const std::string work = base.file("work");
    sim::ConfigSettings cfg;
    cfg.device = "/dev/line";
    cfg.framed = false;
    cfg.verbosity = 0;
    cfg.extra = {"NEBTYPE = NEB-80"};
    std::string err;
    if (sim::WriteFixture(fx, cfg, work, &err) != 0 || chdir(work.c_str()) != 0) return false;
    if (!Start()) return false;
    for (int r = 0; r < rounds; ++r) {
        sim::Terminal t;
        t.n = kTerm;
        t.group = sim::GroupOfTerminal(fx, kTerm);
        if (k.setup_question) {
            for (int i = 0; i < 20; ++i) {
                std::string reply;
                f.x.push_back(Paced(-1, "NEBTYPE", &reply, f));
                if (reply != "NEB-80") return false;
            }
            continue;
        }
        for (const sim::Step& st : k.before)
            if (!RunStep(fx, t, st, work, nullptr)) return false;
        if (k.edit) Edit(fx, work, k.step.name);
        if (!RunStep(fx, t, k.step, work, &f)) return false;
    }
    close_ser();
    CloseStatusFile();
    return chdir(base.path().c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
    platform::SetCommLine(&Line);
    FileSys = RealFileSys;
    FileSys.fdatasync = SlowFdatasync;
    FileSys.fsync = SlowFsync;

    sim::Fixture fx = sim::StandardFixture(7, kTerm, kTerm, 0, -1);
    using sim::Action;
    const sim::Step xload = MakeStep(Action::XLoad, "MAGAZZ");
    const std::vector<Kind> kinds = {
        {"setup", {}, false, {}, true},
        {"B.", {}, false, MakeStep(Action::Preload)},
        {"Z.", {}, false, MakeStep(Action::Ob3)},
        {"C.", {MakeStep(Action::Preload)}, false, MakeStep(Action::Load)},
        {"D.", {}, false, MakeStep(Action::Download)},
        {"X.", {}, false, xload},
        {"W.", {xload}, true, MakeStep(Action::WUpdate, "MAGAZZ")},
        {"V.", {}, false, MakeStep(Action::VDownload, "ORDINI")},
    };
    std::printf("slow disk: each kind's exchange against its floor, line 115200 7E1 (%.0f bytes/s), %d series each,\n"
                "files in %s\n",
                kLineBytesPerSecond, rounds, std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    std::printf("floor: line time of request and reply, + S for a reply that stored something\n");
    bool ok = true;
    for (int s : {0, 2, 10}) {
        AddedNs = s * 1000000LL;
        std::printf("\nS = %d ms added to each fdatasync and fsync\n", s);
        std::printf("  %-6s %5s %6s %12s %9s %11s %10s %10s %12s\n", "kind", "reqs", "stored", "syncs/stored",
                    "ckpts/ser", "ckpt syncs", "exch ms", "line ms", "exch/floor");
        for (const Kind& k : kinds) {
            Figures f;
            if (!RunKind(fx, k, rounds, f)) {
                std::printf("  %-6s FAILED\n", k.name);
                ok = false;
                continue;
            }
            std::vector<double> ms, line, ratio;
            for (const Exchange& e : f.x) {
                ms.push_back(e.ms);
                line.push_back(e.line_ms);
                ratio.push_back(e.ms / e.floor_ms);
            }
            std::printf("  %-6s %5d %6d %12.2f %9.1f %11.1f %10.2f %10.2f %12.3f\n", k.name, f.requests, f.stored,
                        f.stored ? double(f.commit_syncs) / f.stored : 0.0, double(f.checkpoints) / rounds,
                        double(f.checkpoint_syncs) / rounds, Median(ms), Median(line), Median(ratio));
        }
    }
    AddedNs = 0;
    FileSys = RealFileSys;
    platform::SetCommLine(nullptr);
    return ok ? 0 : 1;
}
