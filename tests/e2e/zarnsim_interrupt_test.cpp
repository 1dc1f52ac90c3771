// zarnsim stopped by SIGINT in the middle of a scenario reports what ran:
// the steps after the interruption are not shown as passed.
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <sstream>

namespace {

TEST(ZarnsimInterrupt, StepsThatNeverRanAreShownAsNotRun) {
    TempDir dir;
    const std::string dde = dir.file("dde");
    ASSERT_EQ(mkdir(dde.c_str(), 0700), 0);
    const std::vector<std::string> env = {"ZARN_DDE_DIR=" + dde};
    // A long pause after the first step: the stop comes inside it.
    WriteFileBytes(dir.file("stop.scn"),
                   "name stop\nterminals 1\nxload MAGAZZ\nwait 600000\nxload MAGAZZ\nvdownload RACCOLTA\n");
    Process sim(BuiltProgram("tools/zarnsim"), {"--setup", "-d", dir.path(), "-s", dir.file("stop.scn")}, dir.path(),
                env);
    ASSERT_TRUE(sim.WaitForStdout("zarnsim: fixture files written", 30000)) << sim.Stderr();
    Process driver(BuiltProgram("zarndrv"), {"--headless"}, dir.path(), env);
    // The first step's result, then the stop.
    ASSERT_TRUE(sim.WaitForStdout("\nline ", 60000)) << sim.Stdout();
    sim.Signal(SIGINT);
    EXPECT_NE(sim.Wait(60000), 0);

    int ok = 0, not_run = 0, steps = 0;
    bool after_stop = false;
    std::istringstream out(sim.Stdout());
    for (std::string l; std::getline(out, l);) {
        if (l.rfind("line ", 0) != 0) continue;
        steps++;
        bool passed = l.size() > 4 && l.compare(l.size() - 4, 4, ": ok") == 0;
        if (!passed) after_stop = true;
        // Once a step is not passed, no later one may claim to be.
        EXPECT_FALSE(after_stop && passed) << l;
        ok += passed;
        not_run += l.find(": not run") != std::string::npos;
    }
    EXPECT_EQ(steps, 4) << sim.Stdout();  // every step of the scenario is listed
    EXPECT_EQ(ok, 1) << sim.Stdout();
    EXPECT_NE(sim.Stdout().find("line 4 wait: interrupted\n"), std::string::npos) << sim.Stdout();
    EXPECT_EQ(not_run, 2) << sim.Stdout();
    EXPECT_NE(sim.Stdout().find("zarnsim: interrupted\nzarnsim: FAIL\n"), std::string::npos);
    driver.Signal(SIGTERM);
    EXPECT_EQ(driver.Wait(30000), 0);
}

}  // namespace
