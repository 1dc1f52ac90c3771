// The running check of the debugger counts only the user's own processes:
// a program of that name run by another user is not the debugger.
#include "shell/dde_bridge.h"
#include "shell/shell.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

using namespace zarn::shell;

namespace {

// A child named `name` (its command name), running as uid, until killed.
// Reports through a pipe once it runs under its new identity.
pid_t NamedChild(const char* name, uid_t uid) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        prctl(PR_SET_NAME, name);
        if (uid != getuid() && (setgid(65534) != 0 || setuid(uid) != 0)) _exit(1);
        if (write(ready[1], "r", 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    bool ok = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!ok) {
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

void Stop(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(DebuggerOwner, AnotherUsersProcessOfTheDebuggersNameDoesNotCount) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    const passwd* nobody = getpwnam("nobody");
    const uid_t other = nobody ? nobody->pw_uid : 65534;
    char name[16];
    std::snprintf(name, sizeof name, "o%05d", int(getpid() % 100000));
    std::snprintf(szServiceDebugName.data(), szServiceDebugName.size(), "%s", name);
    ASSERT_EQ(IsRunningDebugger(), 0);

    pid_t foreign = NamedChild(name, other);
    ASSERT_GT(foreign, 0) << "could not start a process as uid " << other;
    EXPECT_EQ(IsRunningDebugger(), 0);

    pid_t own = NamedChild(name, getuid());
    ASSERT_GT(own, 0);
    EXPECT_EQ(IsRunningDebugger(), 1);
    Stop(own);
    Stop(foreign);
}

}  // namespace
