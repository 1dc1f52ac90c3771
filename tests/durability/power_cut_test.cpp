// Power cuts at every point of every kind of series. The series runs once
// with its file changes and syncs recorded; then, for each point, every
// disk a power cut there could leave (what was synced, plus none, each
// prefix and all of the later changes, and a torn write) is set up anew,
// the driver is started on it, and the terminal, holding what it had been
// told up to that point, finishes the series. At every point: the driver
// starts; the status record claims no position its files do not back; the
// series ends with the terminal's copies equal to the PC files, and the PC
// files holding everything the terminal was told was stored.
#include "file_recorder.h"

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

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

using namespace zarn::status;
using namespace zarn::link;
using namespace zarn::terminal;
using namespace zarn::session;

namespace {

constexpr int kTerm = 1;

// The line: every reply marks the log, so a cut knows what the terminal got.
class MarkingLine : public platform::FakeCommLine {
public:
    int Write(int h, const void* buf, int n) override {
        if (recorder) recorder->MarkReply();
        return FakeCommLine::Write(h, buf, n);
    }
    FileRecorder* recorder = nullptr;
};

struct Series {
    const char* kind;
    std::vector<sim::Step> before;  // run first, not cut
    bool edit = false;              // the PC side changes the archive between the two
    // The series that are cut: one per terminal, their requests taking
    // turns on the line.
    std::vector<sim::Step> steps;
    // Files put in the working directory before the cut series (synced).
    std::function<void(const sim::Fixture&, const std::string& dir)> plant;
    // Run on each crash state once the cut series have ended: what a
    // terminal does next relies on what the cut series left.
    std::vector<sim::Step> next;
};

sim::Step MakeStep(sim::Action a, const std::string& name = "", int term = kTerm) {
    sim::Step st;
    st.action = a;
    st.name = name;
    st.terms = {term};
    st.line = 1;
    return st;
}

// A preload reprograms the terminal: the archives it held are gone.
bool IsPreload(const sim::Step& st) { return st.action == sim::Action::Preload || st.action == sim::Action::Ob3; }

class PowerCut : public ::testing::Test {
protected:
    void SetUp() override {
        fx = sim::StandardFixture(7, kTerm, kTerm + 1, 0, -1);
        platform::SetCommLine(&line);
    }
    void TearDown() override {
        close_ser();
        CloseStatusFile();
        platform::SetCommLine(nullptr);
    }

    // A driver started in the working directory, as after a power cut.
    bool Start() { return StartInProcessDriver() == 1; }

    std::string Serve(int term, const std::string& body) { return ServeInProcess(term, body); }

    static sim::Terminal& TerminalOf(std::vector<sim::Terminal>& ts, const sim::Step& st) {
        for (sim::Terminal& t : ts)
            if (t.n == st.terms[0]) return t;
        return ts[0];
    }

    // Runs the steps to their ends, one request of each terminal in turn;
    // the terminals' states after each reply go to after when given. False
    // when one does not end.
    bool Run(std::vector<sim::Terminal>& ts, const std::vector<sim::Step>& steps, const std::string& dir,
             sim::Report& report, std::vector<std::vector<sim::Terminal>>* after = nullptr) {
        sim::Context cx;
        cx.fx = &fx;
        cx.dir = dir;
        cx.report = &report;
        for (int i = 0; i < 3000 && report.failures.empty(); ++i) {
            bool asked = false;
            for (const sim::Step& st : steps) {
                sim::Terminal& t = TerminalOf(ts, st);
                sim::Request rq;
                if (t.run.done || !report.failures.empty() || !sim::NextRequest(t, st, cx, &rq)) continue;
                sim::TakeReply(t, st, cx, Serve(t.n, rq.body));
                if (after) after->push_back(ts);
                asked = true;
            }
            if (!asked) break;
        }
        for (const sim::Step& st : steps)
            if (!TerminalOf(ts, st).run.done) return false;
        return report.failures.empty();
    }

    // Each step in turn, each begun afresh.
    bool RunEach(std::vector<sim::Terminal>& ts, const std::vector<sim::Step>& steps, const std::string& dir,
                 sim::Report& report) {
        for (const sim::Step& st : steps) {
            sim::Terminal& t = TerminalOf(ts, st);
            sim::BeginStep(t, st);
            if (!Run(ts, {st}, dir, report)) return false;
        }
        return true;
    }

    void Edit(const std::string& dir, const sim::Step& st) {
        const sim::Group& g = fx.groups[0];
        std::string path, decl;
        if (const sim::TransferArchive* a = sim::FindTransfer(fx, st.name)) {
            path = sim::TransferFileOf(*a, kTerm);
            decl = a->decl;
        } else {
            path = sim::PcFileOf(sim::ParseListEntry(g.object.agg_files[0], false), kTerm);
            decl = sim::DeclarationOf(g, sim::ParseListEntry(g.object.agg_files[0], false).name);
        }
        std::string err;
        ASSERT_EQ(sim::EditPcFile(dir + "/" + path, decl, "change", 4, 99, &err), 0) << err;
        ASSERT_EQ(sim::EditPcFile(dir + "/" + path, decl, "grow", 2, 98, &err), 0) << err;
    }

    // What the status record of the terminal claims, against the files.
    void CheckClaims(const std::string& dir, int term) {
        ASSERT_EQ(ReadStatusFile(term), 0);
        const TipoFileStatusRec r = FileStatusRec;
        if (std::strcmp(r.Funzione.data(), "W.") == 0 && r.NextRecAgg > 1 && r.LenRec > 0) {
            char arc[86], img[86];
            std::snprintf(arc, sizeof arc, "%s", r.File.data());
            std::string pc = ReadFileBytes(dir + "/" + sim::DosToPath(arc));
            for (const sim::TransferArchive& a : fx.transfers)
                if (sim::DosToPath(sim::TransferFileOf(a, term)) == sim::DosToPath(arc))
                    std::snprintf(img, sizeof img, "%s", sim::TransferImageOf(a, term).c_str());
            std::string image = ReadFileBytes(dir + "/" + sim::DosToPath(img));
            size_t backed = size_t(r.NextRecAgg - 1) * size_t(r.LenRec);
            EXPECT_GE(image.size(), backed) << "W. position " << r.NextRecAgg << " beyond its image";
            EXPECT_EQ(image.substr(0, backed), pc.substr(0, backed)) << "W. image does not back its position";
        }
        if (r.PCFnome[0] && r.ProFunz > 0 && r.PCFlen > 0 && r.PCFrec > 1 && std::strchr(r.FirmFunz.data(), 'D')) {
            std::string file = ReadFileBytes(dir + "/" + sim::DosToPath(r.PCFnome.data()));
            EXPECT_GE(file.size(), size_t(r.PCFrec - 1) * r.PCFlen) << "D. position beyond its file";
        }
    }

    // Every "V." piece the terminal was told is stored (0x18) is in the file.
    void CheckDownloaded(const std::string& dir, const sim::Step& st, const sim::Terminal& term) {
        if (st.action != sim::Action::VDownload || term.run.first) return;
        const std::string told = sim::VDownloadBytes(fx, term.n, st.name).substr(0, size_t(term.run.pos - 1));
        const std::string file = ReadFileBytes(dir + "/" + sim::VDownloadFileOf(st.name, term.n));
        EXPECT_EQ(file.substr(0, told.size()), told) << "V. pieces told stored are not in the file";
    }

    void Cut(const Series& s) {
        SCOPED_TRACE(s.kind);
        TempDir base;
        const std::string work = base.file("run");
        std::string err;
        sim::ConfigSettings cfg;
        cfg.device = "/dev/line";
        cfg.framed = false;
        cfg.verbosity = 0;
        ASSERT_EQ(sim::WriteFixture(fx, cfg, work, &err), 0) << err;
        ASSERT_EQ(chdir(work.c_str()), 0);
        ASSERT_TRUE(Start());

        std::vector<sim::Terminal> ts;
        for (const sim::Step& st : s.steps) {
            sim::Terminal t;
            t.n = st.terms[0];
            t.group = sim::GroupOfTerminal(fx, t.n);
            ts.push_back(t);
        }
        sim::Report report;
        ASSERT_TRUE(RunEach(ts, s.before, work, report)) << (report.failures.empty() ? "" : report.failures[0]);
        if (s.edit) Edit(work, s.steps[0]);
        if (s.plant) s.plant(fx, work);
        ASSERT_TRUE(Start());

        // The series, recorded.
        for (const sim::Step& st : s.steps) sim::BeginStep(TerminalOf(ts, st), st);
        const std::vector<sim::Terminal> at_start = ts;
        std::vector<std::vector<sim::Terminal>> after;
        std::vector<DiskEvent> log;
        Disk start;
        {
            FileRecorder recorder(work);
            line.recorder = &recorder;
            ASSERT_TRUE(Run(ts, s.steps, work, report, &after))
                << (report.failures.empty() ? "" : report.failures[0]);
            line.recorder = nullptr;
            log = recorder.log();
            start = recorder.start();
        }

        std::set<std::map<std::string, std::string>> seen;
        int explored = 0;
        size_t replies = 0;
        for (size_t at = 0; at <= log.size(); ++at) {
            if (at > 0 && log[at - 1].kind == DiskEvent::Reply) ++replies;
            for (const Disk& disk : DisksAt(start, log, at)) {
                auto files = disk.Files();
                if (!seen.insert(files).second && at > 0 && log[at - 1].kind != DiskEvent::Reply) continue;
                ++explored;
                SCOPED_TRACE("cut after event " + std::to_string(at) + " of " + std::to_string(log.size()) + ", " +
                             std::to_string(replies) + " replies taken");
                const std::string dir = base.file("cut" + std::to_string(explored));
                std::filesystem::create_directories(dir);
                WriteDisk(disk, dir);
                ASSERT_EQ(chdir(dir.c_str()), 0);
                ASSERT_TRUE(Start()) << "the driver refused to start";
                std::vector<sim::Terminal> terms = replies == 0 ? at_start : after[replies - 1];
                for (const sim::Step& st : s.steps) {
                    CheckClaims(dir, st.terms[0]);
                    CheckDownloaded(dir, st, TerminalOf(terms, st));
                }
                sim::Report rep;
                bool done = Run(terms, s.steps, dir, rep);
                if (done && !s.next.empty()) {
                    for (const sim::Step& st : s.steps)
                        if (IsPreload(st)) TerminalOf(terms, st).archives.clear();
                    done = RunEach(terms, s.next, dir, rep);
                }
                EXPECT_TRUE(done) << (rep.failures.empty() ? "the series did not end" : rep.failures[0]);
                ASSERT_EQ(chdir(base.path().c_str()), 0);
                std::filesystem::remove_all(dir);
                if (HasFatalFailure() || !done) return;
            }
        }
        std::printf("power cut, %s: %d crash states explored over %zu recorded events\n", s.kind, explored,
                    log.size());
    }

    sim::Fixture fx;
    MarkingLine line;
};

// An old download file longer than the new download: nothing of its tail
// may stay behind the new records. (After a first download, so that no
// file made on the way syncs the directory by chance.)
void PlantOldDownload(const sim::Fixture& fx, const std::string& dir) {
    const sim::Group& g = fx.groups[0];
    const sim::ListEntry e = sim::ParseListEntry(g.object.scar_files[0], true);
    const std::filesystem::path path = std::filesystem::path(dir) / sim::DosToPath(sim::DownloadFileOf(e, kTerm));
    std::filesystem::create_directories(path.parent_path());
    WriteFileBytes(path.string(), std::string(64 * 1024, 'O'));
}

TEST_F(PowerCut, EverySeriesKindFinishesWithNothingStoredLost) {
    using sim::Action;
    const sim::Step load = MakeStep(Action::Load);
    const sim::Step xload = MakeStep(Action::XLoad, "MAGAZZ");
    const sim::Step wupdate = MakeStep(Action::WUpdate, "MAGAZZ");
    const Series series[] = {
        {"preload B.", {}, false, {MakeStep(Action::Preload)}, {}, {}},
        {"preload file Z.", {}, false, {MakeStep(Action::Ob3)}, {}, {}},
        {"global load C.", {}, false, {load}, {}, {}},
        {"update C.", {load}, true, {load}, {}, {}},
        {"download D. over a longer old file",
         {MakeStep(Action::Download)},
         false,
         {MakeStep(Action::Download)},
         PlantOldDownload,
         {}},
        {"archive load X.", {}, false, {xload}, {}, {}},
        {"archive update W.", {xload}, true, {wupdate}, {}, {}},
        {"archive download V.", {}, false, {MakeStep(Action::VDownload, "ORDINI")}, {}, {}},
        // The removals of a fresh preload, then an update that relies on them.
        {"preload B. removing images, then W.", {xload}, false, {MakeStep(Action::Preload)}, {}, {wupdate}},
        {"preload file Z. removing images, then W.", {xload}, false, {MakeStep(Action::Ob3)}, {}, {wupdate}},
        {"two terminals, C. and D. interleaved",
         {},
         false,
         {load, MakeStep(Action::Download, "", kTerm + 1)},
         {},
         {}},
    };
    for (const Series& s : series) {
        Cut(s);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
