// The documented example peer (Python, standard library only) against
// zarn-dde playing the driver.
#include "dde_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace {

// Finds a python3 on PATH, then runs the example script as a separate process against zarn-dde in
// serve mode and passes one line each way through their standard input and output. Each start-up
// step waits for a line on stderr before the next, so both directions are connected before any
// data is sent. Without an interpreter the test skips instead of failing.
std::string FindPython() {
    const char* path = getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = dir + "/python3";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

}  // namespace

TEST_F(DdeTest, ExamplePeerTalksToZarnDde) {
    std::string python = FindPython();
    if (python.empty()) GTEST_SKIP() << "no python3";
    Process driver(ZarnDde(), {"serve", "zarndrv", "rxfile", "--connect-back", "zarnuser/txfile"}, tmp.path());
    ASSERT_TRUE(StderrHas(driver, "serving zarndrv/vud"));
    Process peer(python, {std::string(ZARN_SOURCE_DIR) + "/docs/examples/zarn_peer.py"}, tmp.path());
    ASSERT_TRUE(StderrHas(peer, "watching zarndrv/vud/rxfile")) << peer.Stderr();
    ASSERT_TRUE(StderrHas(driver, "connected back to zarnuser/vud, watching txfile")) << driver.Stderr();

    // The tool spells control bytes in angle brackets, so <01> stands for the single byte 0x01.
    driver.WriteStdin("3<01>HI<01>\n");
    EXPECT_TRUE(StdoutHas(peer, "3<01>HI<01>\n")) << peer.Stdout() << peer.Stderr();
    peer.WriteStdin("3REPLY<01>X\n");
    EXPECT_TRUE(StdoutHas(driver, "3REPLY<01>X\n")) << driver.Stdout() << driver.Stderr();

    // Leaving: the driver's own goodbye is answered while the peer waits.
    peer.CloseStdin();
    EXPECT_TRUE(StderrHas(driver, "advise loop stopped on rxfile")) << driver.Stderr();
    EXPECT_TRUE(Until([&] { return !peer.Running(); }, 3000));
    EXPECT_EQ(driver.Stderr().find("no answer in time"), std::string::npos) << driver.Stderr();
    // The peer has already exited, so a zero wait just collects its code.
    EXPECT_EQ(peer.Wait(0), 0) << peer.Stderr();
    EXPECT_FALSE(PathExists(SocketPath("zarnuser")));
}
