// The whole system at once: zarnsim as the network controller and its
// terminals on a pseudo-terminal, zarndrv in a temporary working directory,
// and (for interactive messages) zarn-dde as the PC application and the
// debugger. zarnsim checks every series byte for byte and ends with 0 only
// when every check passed; its report is shown when it does not.
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <thread>

namespace {

struct System {
    TempDir dir;
    std::string dde;
    std::vector<std::string> env;
    std::unique_ptr<Process> sim, driver;

    System() {
        dde = dir.file("dde");
        mkdir(dde.c_str(), 0700);
        env = {"ZARN_DDE_DIR=" + dde, "QT_QPA_PLATFORM=offscreen"};
    }

    // Starts zarnsim with its fixture; true once the files are written.
    bool StartSimulator(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"--setup", "-d", dir.path()};
        all.insert(all.end(), args.begin(), args.end());
        sim = std::make_unique<Process>(BuiltProgram("tools/zarnsim"), all, dir.path(), env);
        return sim->WaitForStdout("zarnsim: fixture files written", 10000);
    }

    void StartDriver() {
        driver = std::make_unique<Process>(BuiltProgram("zarndrv"), std::vector<std::string>{"--headless"},
                                           dir.path(), env);
    }

    // zarnsim's exit code (-1 if it is still running after timeout_ms).
    int WaitSimulator(int timeout_ms) { return sim->Wait(timeout_ms); }

    std::string Report() {
        return "zarnsim:\n" + sim->Stdout() + "\nzarnsim stderr:\n" + sim->Stderr().substr(0, 4000) +
               "\ndriver stderr:\n" + (driver ? driver->Stderr().substr(0, 4000) : "");
    }
};

int RunScenario(System& s, const std::vector<std::string>& args, int timeout_ms) {
    if (!s.StartSimulator(args)) return -2;
    s.StartDriver();
    return s.WaitSimulator(timeout_ms);
}

TEST(EndToEnd, FourTerminalsThroughEverySeries) {
    // Two program groups; preload, ob3, load, both "X." archives, changes on
    // the PC side, the update series, both downloads.
    System s;
    EXPECT_EQ(RunScenario(s, {"-s", "full"}, 120000), 0) << s.Report();
}

TEST(EndToEnd, PlainMessagesInsteadOfFrames) {
    System s;
    EXPECT_EQ(RunScenario(s, {"-s", "full", "--framing", "plain"}, 120000), 0) << s.Report();
}

TEST(EndToEnd, ArchiveTransfersAndRefusedNames) {
    System s;
    EXPECT_EQ(RunScenario(s, {"-s", "archives"}, 120000), 0) << s.Report();
}

TEST(EndToEnd, OnePercentLineNoise) {
    // 1 % of the bytes corrupted, dropped or duplicated both ways, writes
    // split at random points: check bytes, NAKs and repeats must carry every
    // series through to the same results.
    System s;
    EXPECT_EQ(RunScenario(s, {"-s", "noise", "--seed", "11"}, 600000), 0) << s.Report();
}

TEST(EndToEnd, DriverKilledAndRestartedResumesFromTheStatusFile) {
    System s;
    ASSERT_TRUE(s.StartSimulator({"-s", "full", "--lossy", "--timeout", "2000"})) << s.Report();
    s.StartDriver();
    std::mt19937 rng(7);
    int kills = 0;
    // Kill the driver at random moments while the series run, and start it
    // again each time; zarnsim keeps repeating what got no reply.
    while (s.sim->Running() && kills < 8) {
        std::this_thread::sleep_for(std::chrono::milliseconds(700 + rng() % 1500));
        if (!s.sim->Running()) break;
        s.driver->Signal(SIGKILL);
        s.driver->Wait(5000);
        ++kills;
        s.StartDriver();
        // A driver that cannot take the line again ends at once.
        if (s.driver->Wait(1500) >= 0) {
            s.sim->Signal(SIGTERM);
            s.WaitSimulator(5000);
            FAIL() << "the driver did not start again after kill " << kills << "\n" << s.Report();
        }
    }
    EXPECT_EQ(s.WaitSimulator(300000), 0) << kills << " kills\n" << s.Report();
    EXPECT_GT(kills, 0);
}

TEST(EndToEnd, InteractiveMessagesReachThePcApplicationAndTheDebugger) {
    System s;
    // Both peers answer every message with "<terminal digit>OK". The debugger
    // runs under the name "vud3d", so the driver finds it running.
    std::string answer = std::string(ZARN_SOURCE_DIR) + "/scripts/demo-answer.sh";
    std::string dde_tool = BuiltProgram("tools/zarn-dde");
    std::string vud3d = s.dir.file("vud3d");
    WriteFileBytes(vud3d, "#!/bin/bash\nexec /bin/bash " + answer + " " + dde_tool + " debugger\n");
    chmod(vud3d.c_str(), 0755);
    ASSERT_TRUE(s.StartSimulator({"-s", "interactive"})) << s.Report();
    WriteFileBytes(s.dir.file("config.neb"), ReadFileBytes(s.dir.file("config.neb")) + "DEBUGGER = " + vud3d + "\r\n");
    s.StartDriver();
    Process pc("/bin/bash", {answer, dde_tool, "user"}, s.dir.path(), s.env);
    Process dbg(vud3d, {}, s.dir.path(), s.env);
    int rc = s.WaitSimulator(120000);
    // SIGTERM lets each peer script end its zarn-dde as well.
    pc.Signal(SIGTERM);
    dbg.Signal(SIGTERM);
    pc.Wait(5000);
    dbg.Wait(5000);
    EXPECT_EQ(rc, 0) << s.Report() << "\nPC application:\n" << pc.Stdout() << "\ndebugger:\n" << dbg.Stdout();
}

}  // namespace
