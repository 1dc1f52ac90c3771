// The driver with few descriptors and a crowd of idle DDE connections that
// never send CONNECT: the serial line is still served byte for byte, the
// loop does not spin, and a real peer gets its conversation.
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <memory>
#include <vector>

namespace {

// utime + stime of a process, in seconds.
double CpuSeconds(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; i++) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

int ConnectIdle(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(DescriptorExhaustion, IdleConnectionsNeitherStopTheLineNorLockThePeerOut) {
    TempDir dir;
    const std::string dde = dir.file("dde");
    ASSERT_EQ(mkdir(dde.c_str(), 0700), 0);
    const std::vector<std::string> env = {"ZARN_DDE_DIR=" + dde};
    // Room for this test's own 500 sockets.
    rlimit mine{};
    getrlimit(RLIMIT_NOFILE, &mine);
    if (mine.rlim_cur < 700 && mine.rlim_max >= 700) {
        mine.rlim_cur = 700;
        setrlimit(RLIMIT_NOFILE, &mine);
    }

    Process sim(BuiltProgram("tools/zarnsim"), {"--setup", "-d", dir.path(), "-s", "archives"}, dir.path(), env);
    ASSERT_TRUE(sim.WaitForStdout("zarnsim: fixture files written", 30000)) << sim.Stderr();
    Process driver(BuiltProgram("zarndrv"), {"--headless"}, dir.path(), env);
    ASSERT_TRUE(driver.WaitForStdout("Linea di comunicazione aperta", 30000)) << driver.Stderr();

    const rlimit low{64, 64};
    ASSERT_EQ(prlimit(driver.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = CpuSeconds(driver.pid());

    std::vector<int> idle;
    for (int i = 0; i < 500; i++) {
        int fd = ConnectIdle(dde + "/zarndrv");
        if (fd >= 0) idle.push_back(fd);
    }
    EXPECT_GT(idle.size(), 64u);  // more than the driver can hold

    // The archive series run meanwhile; zarnsim checks every byte.
    EXPECT_EQ(sim.Wait(300000), 0) << sim.Stdout() << sim.Stderr().substr(0, 4000);

    // A real peer gets its conversation: its CONNECT is answered once the
    // driver takes it, ahead of every idle connection.
    int code = -1;
    for (int attempt = 0; attempt < 20 && code != 0; attempt++) {
        Process peer(BuiltProgram("tools/zarn-dde"), {"connect", "zarndrv", "vud"}, dir.path(), env);
        code = peer.Wait(120000);
    }
    EXPECT_EQ(code, 0);

    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = CpuSeconds(driver.pid()) - cpu_start;
    std::printf("driver CPU %.2f s over %.2f s of the phase (%.0f %%), %zu idle connections\n", cpu, wall,
                100 * cpu / wall, idle.size());
    EXPECT_LT(cpu, 0.5 * wall);  // a loop that spins on accept takes a whole core
    EXPECT_TRUE(driver.Running());

    for (int fd : idle) close(fd);
    driver.Signal(SIGTERM);
    EXPECT_EQ(driver.Wait(30000), 0);
}

}  // namespace
