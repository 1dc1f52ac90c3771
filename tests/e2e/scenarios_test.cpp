// Built-in zarnsim scenarios run against the real driver, for what the site
// tests do not cover: plain messages instead of frames, and the archive
// transfers with their refusals (a missing archive, names that climb out of
// the working directory). zarnsim checks every result byte for byte and ends
// with 0 only when every check passed; its report is shown when it does not.
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>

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

TEST(EndToEndScenarios, PlainMessagesInsteadOfFrames) {
    System s;
    EXPECT_EQ(RunScenario(s, {"-s", "full", "--framing", "plain"}, 120000), 0) << s.Report();
}

TEST(EndToEndScenarios, ArchiveTransfersAndRefusedNames) {
    System s;
    EXPECT_EQ(RunScenario(s, {"-s", "archives"}, 120000), 0) << s.Report();
}

}  // namespace
