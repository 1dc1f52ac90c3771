// zarndrv: the communications driver between the PC and the terminal
// network. Runs in its working directory (config.neb, zarnsts.tmp, the
// program files and archives).
#include "core/log_print.h"
#include "platform/loop/loop.h"
#include "platform/window/console_line.h"
#include "platform/window/window.h"
#include "shell/config_check.h"
#include "shell/shell.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char kVersion[] = "zarndrv " ZARN_VERSION;

static void Usage(FILE* out) {
    std::fprintf(out,
                 "Usage: zarndrv [-C DIR] [--headless] [--timestamps]\n"
                 "       zarndrv [-C DIR] --check [--connect]\n"
                 "Serves the terminal network on the serial port named in config.neb\n"
                 "and the PC application over DDE, from the working directory.\n"
                 "\n"
                 "  -C, --workdir DIR  run in DIR (config.neb, zarnsts.tmp, program files)\n"
                 "  --check            read config.neb, report every key and every problem,\n"
                 "                     exit 0 when the driver could start, 1 when not;\n"
                 "                     opens nothing for writing\n"
                 "  --connect          with --check: try the server of a remote line (one TCP\n"
                 "                     connection, closed at once); else only its name is checked\n"
                 "  --headless         no windows: log lines on standard output, DDE error\n"
                 "                     lines and message boxes on standard error (also the\n"
                 "                     default when neither DISPLAY nor WAYLAND_DISPLAY is set)\n"
                 "  --timestamps       headless: each line starts with the local time\n"
                 "  --help             show this help and exit\n"
                 "  --version          show the version and exit\n"
                 "\n"
                 "SIGTERM and SIGINT close the driver as its window's close command does;\n"
                 "SIGHUP reopens the serial line as COM, COM1 and COM2 say then. Under\n"
                 "systemd (JOURNAL_STREAM set) each headless line starts with its syslog\n"
                 "priority, <3> or <6>.\n"
                 "Exit status: 0 after a normal close or when a driver already runs in the\n"
                 "same DDE namespace; 1 when the initialisation failed (or --check found a\n"
                 "problem); 78 when it failed on a configuration that cannot work (a restart\n"
                 "would fail the same way); 2 for a bad option or a working directory that\n"
                 "cannot be entered.\n");
}

int main(int argc, char** argv) {
    bool headless = false, check = false, timestamps = false, connect = false;
    const char* workdir = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            Usage(stdout);
            return 0;
        }
        if (std::strcmp(a, "--version") == 0) {
            std::printf("%s\n", kVersion);
            return 0;
        }
        if (std::strcmp(a, "--headless") == 0) {
            headless = true;
        } else if (std::strcmp(a, "--check") == 0) {
            check = true;
        } else if (std::strcmp(a, "--connect") == 0) {
            connect = true;
        } else if (std::strcmp(a, "--timestamps") == 0) {
            timestamps = true;
        } else if (std::strcmp(a, "-C") == 0 || std::strcmp(a, "--workdir") == 0) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "zarndrv: %s needs a directory\n", a);
                return 2;
            }
            workdir = argv[++i];
        } else if (std::strncmp(a, "--workdir=", 10) == 0) {
            workdir = a + 10;
        } else {
            std::fprintf(stderr, "zarndrv: unknown option '%s'\n", a);
            Usage(stderr);
            return 2;
        }
    }
    if (workdir && chdir(workdir) != 0) {
        std::fprintf(stderr, "zarndrv: cannot enter the working directory %s: %s\n", workdir, std::strerror(errno));
        return 2;
    }
    if (connect && !check) {
        std::fprintf(stderr, "zarndrv: --connect goes with --check\n");
        return 2;
    }
    if (check) return zarn::shell::CheckConfiguration(stdout, connect);

    // A reader of standard output that goes away (a pipe to tee) must not
    // stop the driver: the write fails and the driver goes on.
    std::signal(SIGPIPE, SIG_IGN);
    platform::ConsoleLineFormat().timestamps = timestamps;
    platform::ConsoleLineFormat().priorities = std::getenv("JOURNAL_STREAM") != nullptr;
    zarn::core::SetDiagnosticPriorities(platform::ConsoleLineFormat().priorities);

    bool gui = !headless && platform::DisplayAvailable();
    if (gui && !platform::LoopInitWithWindows(argc, argv)) {
        std::fprintf(stderr, "zarndrv: no windows: %s; running headless\n", platform::WindowModuleError());
        gui = false;
    }
    if (!gui) platform::LoopInit(argc, argv);
    return zarn::shell::WINMAIN();
}
