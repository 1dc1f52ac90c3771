// A full disk or a failing one around the status file and the download
// files: the start that cannot make its status file stops; a record made
// again keeps its group's program files; a "D." that cannot store its
// records leaves nothing behind that another series could take as its own.
#include "fixture.h"

#include "core/log_repeat.h"
#include "link/link_frame.h"
#include "link/serial_driver.h"
#include "platform/serial/comm_fake.h"
#include "session/session.h"
#include "status/status_file.h"
#include "support/file_faults.h"
#include "support/in_process_driver.h"
#include "support/recording_window.h"
#include "support/temp_dir.h"
#include "core/main_window.h"
#include "terminal/object_file.h"
#include "terminal/params.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

using namespace zarn::core;
using namespace zarn::status;
using namespace zarn::link;
using namespace zarn::terminal;
using namespace zarn::session;

namespace {

class FullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        dir.Enter();
        fx = sim::StandardFixture(3, 1, 2, 0, -1);
        sim::ConfigSettings cfg;
        cfg.device = "/dev/line";
        cfg.framed = false;
        cfg.verbosity = 0;
        std::string err;
        ASSERT_EQ(sim::WriteFixture(fx, cfg, dir.path(), &err), 0) << err;
        platform::SetCommLine(&line);
    }
    void TearDown() override {
        close_ser();
        CloseStatusFile();
        platform::SetCommLine(nullptr);
    }
    int Start() { return StartInProcessDriver(); }
    std::string Serve(int term, const std::string& body) { return ServeInProcess(term, body); }
    TipoFileStatusRec OnDisk(int n) {
        std::string file = ReadFileBytes(dir.file("zarnsts.tmp"));
        TipoFileStatusRec r{};
        if (file.size() >= size_t(n + 1) * 1537)
            DecodeStatusRec(reinterpret_cast<const unsigned char*>(file.data()) + n * 1537, r);
        return r;
    }
    // Times text was logged, a repeat counted in the log's report of it included.
    size_t LogCount(const std::string& text) {
        zarn::core::TheLogRepeats().Report();
        size_t n = 0;
        for (const std::string& l : RecordedTexts(CmdLogText)) {
            if (l.find(text) == std::string::npos) continue;
            n += l.rfind("messaggio ripetuto ", 0) == 0 ? std::stoul(l.substr(19)) : 1;
        }
        return n;
    }

    TempDir dir;
    sim::Fixture fx;
    platform::FakeCommLine line;
};

// Started on a full disk, the driver stops with a clear log line instead of
// running without a status file; once there is space it starts, and a
// status file removed while it runs comes back with every record as it was,
// the program files of each group included.
TEST_F(FullDisk, StatusFileThatCannotBeMadeStopsTheStartAndIsMadeAgainWhole) {
    {
        FileFaultPlan plan({{FileOp::Pwrite, 1, "zarnsts.tmp", ENOSPC, -1, 0}});
        EXPECT_EQ(Start(), -6);
        EXPECT_EQ(LogCount("File di stato zarnsts.tmp: scrittura fallita (No space left on device)"), 1u);
        EXPECT_EQ(LogCount("File di stato zarnsts.tmp: non creato o incompleto"), 1u);
    }
    ASSERT_EQ(Start(), 1);
    const std::string obj = OnDisk(1).FileObj.data();
    ASSERT_FALSE(obj.empty());

    EXPECT_EQ(Serve(1, "D.100\x01\x03"), "\x02" "ORDINI");
    ASSERT_EQ(unlink(dir.file("zarnsts.tmp").c_str()), 0);
    InstallRecordingMainWindow();
    // The series goes on, and the terminal that never asked anything keeps
    // its program files too.
    EXPECT_EQ(Serve(1, "D.101\x01" "AAA\x01" "1"), "\x03");
    EXPECT_EQ(LogCount("File di stato zarnsts.tmp: cancellato mentre il driver lavora, ricreato dai record in memoria"),
              1u);
    EXPECT_STREQ(OnDisk(2).FileObj.data(), obj.c_str());
    EXPECT_STRNE(OnDisk(2).FileOb3.data(), "");
    EXPECT_STREQ(OnDisk(1).PCFnome.data(), "ordini.s01");
    EXPECT_EQ(OnDisk(1).ProVUD, 101);
}

// A "D." whose records cannot be stored (a full disk, a failing disk, a
// log that cannot take the request's entry): one log line naming the file and the error, the reply
// 0x01, and the record as it was, so a "C." that follows starts its own
// series instead of taking the download file as its file in progress, and
// the same records sent again are stored byte for byte.
TEST_F(FullDisk, FailedDownloadLeavesNothingForTheNextRequest) {
    std::vector<std::pair<std::string, std::vector<FileFault>>> faults;
    for (const WriteFaultKind& k : kWriteFaults) faults.push_back({k.name, k.faults(1, "ordini.s01")});
    faults.push_back({"log fdatasync EIO", {{FileOp::Fdatasync, 1, "zarnwal.tmp", EIO}}});
    faults.push_back({"log ENOSPC", {{FileOp::Pwrite, 1, "zarnwal.tmp", ENOSPC}}});
    faults.push_back({"status ENOSPC", {{FileOp::Pwrite, 1, "zarnsts.tmp", ENOSPC}}});
    const std::string records = "AAA\x01" "1\x0c" "BBB\x01" "22";
    for (const auto& [what, plan_faults] : faults) {
        for (bool then_load : {true, false}) {
            SCOPED_TRACE(what + (then_load ? ", then C." : ", then D. again"));
            std::remove(dir.file("zarnsts.tmp").c_str());
            std::remove(dir.file("ordini.s01").c_str());
            ASSERT_EQ(Start(), 1);
            ASSERT_EQ(Serve(1, "D.100\x01\x03"), "\x02" "ORDINI");
            const std::string before = ReadFileBytes(dir.file("zarnsts.tmp"));
            InstallRecordingMainWindow();
            {
                FileFaultPlan plan(plan_faults);
                EXPECT_EQ(Serve(1, "D.101\x01" + records), "\x01");
                EXPECT_GE(plan.fired(), 1);
            }
            auto log = RecordedTexts(CmdLogText);
            EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                    [](const std::string& l) {
                                        return l.find("ERRORE Scarico Files:VUD N:1 FILE <ordini.s01>") != std::string::npos ||
                                               l.find("File di stato zarnsts.tmp: scrittura del record 1 fallita (") == 0 ||
                                               l.find("File di stato zarnwal.tmp: scrittura del record 1 fallita (") == 0;
                                    }),
                      1);
            EXPECT_EQ(ReadFileBytes(dir.file("zarnsts.tmp")), before) << "the record moved on";
            if (then_load) {
                // Numbered as the failed request was: in sequence with the
                // record, which still knows the download's announcement.
                EXPECT_EQ(Serve(1, "C.101\x01"), "\x02" "CLIENTI\x01" "D");
                EXPECT_STREQ(OnDisk(1).PCFnome.data(), "arc\\clienti.d01");  // its own file, not the download
            } else {
                EXPECT_EQ(Serve(1, "D.101\x01" + records), "\x03");
                EXPECT_EQ(ReadFileBytes(dir.file("ordini.s01")).size(), 2 * size_t(OnDisk(1).PCFlen));
                EXPECT_EQ(OnDisk(1).PCFrec, 3);
            }
        }
    }
}

// A global load on a full disk: the image writes after the replies fail.
// Each reply that went out stands; the next "C." gets the empty reply, as
// when the time allowance runs out, and counts its number, so the terminal
// asks on with the next one and the series goes on where it was, after a
// restart of the driver too. The replies, the empty ones left out, are
// those of a load on a sound disk, and every image ends equal to its file.
TEST_F(FullDisk, LoadOnAFullDiskGoesOnWithTheNextNumberAndEndsWithWholeImages) {
    size_t enospc = 0;
    auto series = [&](bool full) {
        std::remove(dir.file("zarnsts.tmp").c_str());
        for (const char* image : {"arc/clienti.i01", "articoli.i01", "zarnimg01.tmp"})
            std::remove(dir.file(image).c_str());
        EXPECT_EQ(Start(), 1);
        std::vector<std::string> replies;
        int number = 100, empty = 0;
        while (number < 400 && (replies.empty() || replies.back() != "\x03")) {
            std::string reply;
            {
                // The first reply with records goes out, the two requests
                // after it find the disk full.
                bool fault = full && number >= 101 && number <= 103;
                FileFaultPlan plan(fault ? std::vector<FileFault>{{FileOp::Pwrite, 1, ".i01", ENOSPC, -1, 0}}
                                         : std::vector<FileFault>{});
                reply = Serve(1, "C." + std::to_string(number++) + "\x01");
            }
            if (!reply.empty()) {
                replies.push_back(reply);
                continue;
            }
            if (++empty == 2) {
                // Stopped and started while the image is behind: the start
                // carries the journal in, though the record counted the
                // failed requests' numbers since.
                enospc += LogCount("FILE <arc\\clienti.i01>: scrittura fallita (No space left on device)");
                EXPECT_EQ(Start(), 1);
                EXPECT_FALSE(PathExists(dir.file("zarnimg01.tmp")));
                EXPECT_FALSE(ReadFileBytes(dir.file("arc/clienti.i01")).empty());
            }
        }
        EXPECT_EQ(empty, full ? 2 : 0);
        return replies;
    };
    const std::vector<std::string> sound = series(false);
    ASSERT_GE(sound.size(), 4u);
    EXPECT_EQ(series(true), sound);
    EXPECT_EQ(enospc, 3u);  // the reply's image, then the two requests that try it again
    EXPECT_EQ(ReadFileBytes(dir.file("arc/clienti.i01")), ReadFileBytes(dir.file("arc/clienti.d01")));
    EXPECT_EQ(ReadFileBytes(dir.file("articoli.i01")), ReadFileBytes(dir.file("articoli.dxx")));
}

}  // namespace
