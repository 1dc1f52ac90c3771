// The debugger as a program: is one with its base name running (a walk over
// /proc), and starting it from its command line without a shell.
#include "shell/dde_bridge.h"

#include "platform/loop/loop.h"
#include "shell/shell.h"
#include "util/strings.h"

#include <dirent.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace zarn::shell {

// Whether the program path's base name names the debugger. The directories
// are dropped first: they may hold blanks, which end a command line's word.
static bool NamesDebugger(const char* path) {
    if (const char* slash = std::strrchr(path, '/')) path = slash + 1;
    std::array<char, 9> name{};
    DebuggerServiceName(path, name.data());
    return name[0] && std::strcmp(name.data(), szServiceDebugName.data()) == 0;
}

// The first line (or NUL-ended string) of a /proc file, at most size - 1 bytes.
static bool ReadProcText(const std::string& path, char* out, size_t size) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    size_t n = std::fread(out, 1, size - 1, f);
    std::fclose(f);
    out[n] = 0;
    if (char* nl = std::strchr(out, '\n')) *nl = 0;
    return n > 0;
}

// Whether the process has ended and waits to be collected: state 'Z' in
// its stat line, after the command name in parentheses.
static bool IsZombie(const std::string& base) {
    char stat[512];
    if (!ReadProcText(base + "/stat", stat, sizeof stat)) return false;
    const char* close = std::strrchr(stat, ')');
    return close && close[1] == ' ' && close[2] == 'Z';
}

// A process runs the debugger when its program file, its first argument or
// its command name (a script shows its own name there, while its program
// file is the interpreter) has the debugger's base name.
int IsRunningDebugger() {
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    int found = 0;
    char text[4096];
    while (!found) {
        dirent* e = readdir(proc);
        if (!e) break;
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string base = std::string("/proc/") + e->d_name;
        // Only the user's own processes: another user's program of that
        // name is not the debugger this driver talks to.
        struct stat st;
        if (stat(base.c_str(), &st) != 0 || st.st_uid != geteuid()) continue;
        if (IsZombie(base)) continue;  // ended, only not yet collected
        ssize_t n = readlink((base + "/exe").c_str(), text, sizeof text - 1);
        if (n > 0) {
            text[n] = 0;
            if (NamesDebugger(text)) found = 1;
        }
        if (!found && ReadProcText(base + "/cmdline", text, sizeof text) && NamesDebugger(text)) found = 1;
        if (!found && ReadProcText(base + "/comm", text, sizeof text) && NamesDebugger(text)) found = 1;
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
        if (*p == 0 || util::IsBlank((unsigned char)*p)) {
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
    // Only the standard streams are passed on, and the output goes where
    // the driver's diagnostics go.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    int r = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) return 2;
    ReapLater(pid);
    return 33;
}

}  // namespace zarn::shell
