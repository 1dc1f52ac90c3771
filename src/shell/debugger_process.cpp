// The debugger as a program: is one with its base name running (a walk over
// /proc), and starting it from its command line without a shell.
#include "shell/dde_bridge.h"

#include "platform/loop/loop.h"
#include "shell/shell.h"
#include "util/strings.h"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

// Whether the program path's base name names the debugger.
static bool NamesDebugger(const char* path) {
    std::array<char, 9> name{};
    DebuggerServiceName(path, name.data());
    return name[0] && std::strcmp(name.data(), szServiceDebugName.data()) == 0;
}

int IsRunningDebugger() {
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    int found = 0;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string base = std::string("/proc/") + e->d_name;
        char exe[4096];
        ssize_t n = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
        if (n > 0) {
            exe[n] = 0;
            if (NamesDebugger(exe)) found = 1;
        }
        // A script runs as its interpreter: its name is the first argument.
        if (!found) {
            if (FILE* f = std::fopen((base + "/cmdline").c_str(), "rb")) {
                char argv0[4096];
                size_t m = std::fread(argv0, 1, sizeof argv0 - 1, f);
                std::fclose(f);
                argv0[m] = 0;
                if (m > 0 && NamesDebugger(argv0)) found = 1;
            }
        }
        if (found) break;
    }
    closedir(proc);
    return found;
}

// Collects the started program once it ends, so it leaves no zombie.
static void ReapLater(pid_t pid) {
    platform::LoopAfter(1000, [pid] {
        if (waitpid(pid, nullptr, WNOHANG) == 0) ReapLater(pid);
    });
}

int StartDebugger(const char* command_line) {
    std::vector<std::string> words;
    std::string w;
    for (const char* p = command_line; ; ++p) {
        if (*p == 0 || IsBlank((unsigned char)*p)) {
            if (!w.empty()) words.push_back(w);
            w.clear();
            if (*p == 0) break;
        } else {
            w += *p;
        }
    }
    if (words.empty()) return 2;
    std::vector<char*> argv;
    for (std::string& s : words) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 2;
    ReapLater(pid);
    return 33;
}
