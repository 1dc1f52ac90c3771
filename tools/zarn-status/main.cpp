// zarn-status: the terminals' series at a glance, from the status file
// zarnsts.tmp of a working directory (and config.neb for the groups), read
// while the driver runs. It reads whole records and never writes.
#include "status_view.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace zarn::status;

namespace {

const char kUsage[] =
    "Usage: zarn-status [-C DIR] [--all] [--json] [--watch [SECONDS]]\n"
    "Shows the terminals of the status file zarnsts.tmp: number, group, the series\n"
    "under way with its file and position, the last request and whether the record\n"
    "is blank. Reads the file (and config.neb) of the working directory; never writes.\n"
    "\n"
    "  -C, --workdir DIR  the driver's working directory (default: the current one)\n"
    "  --all              show the terminals with blank records too\n"
    "  --json             one JSON document instead of the table\n"
    "  --watch [SECONDS]  show again every SECONDS (default 2) until interrupted\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 shown; 1 the status file is missing, short or not one; 2 bad usage.\n";

// Set by the signal handler and polled by the watch loop. The type is volatile sig_atomic_t
// because the handler can interrupt the loop at any point, and the handler does nothing beyond
// this one store.
volatile sig_atomic_t stop = 0;
void OnStop(int) { stop = 1; }

// Returns the exit code of one showing: 0 shown, 1 not readable. The file is read before the
// screen is cleared, so the old table stays up while the new one is fetched.
int ShowOnce(bool all, bool json, bool clear) {
    StatusView view;
    std::string why;
    bool ok = ReadStatusView("zarnsts.tmp", &view, &why);
    if (clear) std::fputs("\033[H\033[2J", stdout);
    if (!ok) {
        // stdout is buffered and stderr is not. Without this flush the clear sequence could reach
        // the screen after the message and wipe it.
        std::fflush(stdout);
        std::fprintf(stderr, "zarn-status: %s\n", why.c_str());
        return 1;
    }
    ApplyGroups(&view);
    std::string text = json ? StatusJson(view, all) : StatusTable(view, all);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool all = false, json = false, watch = false;
    int every = 2;
    const char* workdir = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--version") {
            std::puts("zarn-status " ZARN_VERSION);
            return 0;
        } else if (a == "--all") {
            all = true;
        } else if (a == "--json") {
            json = true;
        } else if (a == "--watch") {
            watch = true;
            // SECONDS is optional, so the next argument is taken only if it starts with a digit:
            // "--watch 5" waits 5 s, "--watch 0" is raised to 1, and "--watch --json" leaves
            // --json for the next turn.
            if (i + 1 < argc && argv[i + 1][0] >= '0' && argv[i + 1][0] <= '9') {
                every = std::atoi(argv[++i]);
                if (every < 1) every = 1;
            }
        } else if ((a == "-C" || a == "--workdir") && i + 1 < argc) {
            workdir = argv[++i];
        } else if (a.rfind("--workdir=", 0) == 0) {
            workdir = argv[i] + 10;
        } else {
            std::fprintf(stderr, "zarn-status: unknown option '%s'\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    // Must come before any showing, since the status file and config.neb are found relative to the
    // current directory.
    if (workdir && chdir(workdir) != 0) {
        std::fprintf(stderr, "zarn-status: cannot enter %s: %s\n", workdir, std::strerror(errno));
        return 2;
    }
    if (!watch) return ShowOnce(all, json, false);

    std::signal(SIGINT, OnStop);
    std::signal(SIGTERM, OnStop);
    int code = 0;
    while (!stop) {
        code = ShowOnce(all, json, isatty(STDOUT_FILENO));
        // Sleeps in tenths of a second (20 naps for the default 2 s) so that a signal ends the
        // wait promptly.
        for (int s = 0; s < every * 10 && !stop; ++s) usleep(100000);
    }
    // The result of the last showing: a failed read does not end the watch, and a later good one
    // replaces its code.
    return code;
}
