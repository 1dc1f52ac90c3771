// The driver with few descriptors and a crowd of idle DDE connections that
// never send CONNECT: the serial line is still served byte for byte, the
// loop does not spin, and a real peer gets its conversation.
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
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

// The driver holds at most half its 64 descriptors as accepted connections;
// each one accepted beyond that closes the oldest idle one.
constexpr size_t kLimit = 64;
constexpr size_t kHeld = kLimit / 2;

// Waits until at least `count` of the sockets were closed by the driver.
bool WaitForHangUps(const std::vector<int>& fds, size_t count, int timeout_ms) {
    std::vector<bool> gone(fds.size(), false);
    size_t closed = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (closed < count) {
        std::vector<pollfd> watch;
        std::vector<size_t> which;
        for (size_t i = 0; i < fds.size(); i++)
            if (!gone[i]) {
                watch.push_back({fds[i], POLLIN, 0});
                which.push_back(i);
            }
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0 || poll(watch.data(), watch.size(), left) <= 0) return false;
        for (size_t k = 0; k < watch.size(); k++) {
            if (!watch[k].revents) continue;
            char byte;
            if (read(watch[k].fd, &byte, 1) > 0) continue;  // the driver says nothing before CONNECT
            gone[which[k]] = true;
            closed++;
        }
    }
    return true;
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

    const rlimit low{kLimit, kLimit};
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

    // The driver has taken every queued connection once all but the ones
    // it holds were closed again; until then the queue may still be full
    // and refuse a newcomer outright.
    EXPECT_TRUE(WaitForHangUps(idle, idle.size() - kHeld, 60000));

    // A real peer gets its conversation: its CONNECT is answered once the
    // driver takes it, ahead of every idle connection.
    Process peer(BuiltProgram("tools/zarn-dde"), {"connect", "zarndrv", "vud"}, dir.path(), env);
    EXPECT_EQ(peer.Wait(120000), 0) << peer.Stderr();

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
