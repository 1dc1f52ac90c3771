// zarndrv: the communications driver between the PC and the terminal
// network. Runs in its working directory (config.neb, zarnsts.tmp, the
// program files and archives).
#include "platform/loop/loop.h"
#include "platform/window/window.h"
#include "shell/shell.h"

#include <cstdio>
#include <cstring>

static const char kVersion[] = "zarndrv 1.0.0";

static void Usage(FILE* out) {
    std::fprintf(out,
                 "Usage: zarndrv [--headless]\n"
                 "Serves the terminal network on the serial port named in config.neb\n"
                 "and the PC application over DDE, from the working directory.\n"
                 "\n"
                 "  --headless  no windows: log lines on standard output, DDE error\n"
                 "              lines and message boxes on standard error (also the\n"
                 "              default when neither DISPLAY nor WAYLAND_DISPLAY is set)\n"
                 "  --help      show this help and exit\n"
                 "  --version   show the version and exit\n"
                 "\n"
                 "SIGTERM and SIGINT close the driver as its window's close command does.\n"
                 "Exit status: 0 after a normal close or when a driver already runs in the\n"
                 "same DDE namespace; 1 when the initialisation failed; 2 for a bad option.\n");
}

int main(int argc, char** argv) {
    bool headless = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            Usage(stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s\n", kVersion);
            return 0;
        }
        if (std::strcmp(argv[i], "--headless") == 0) {
            headless = true;
            continue;
        }
        std::fprintf(stderr, "zarndrv: unknown option '%s'\n", argv[i]);
        Usage(stderr);
        return 2;
    }
    bool gui = !headless && platform::DisplayAvailable();
    if (gui && !platform::LoopInitWithWindows(argc, argv)) {
        std::fprintf(stderr, "zarndrv: no windows: %s; running headless\n", platform::WindowModuleError());
        gui = false;
    }
    if (!gui) platform::LoopInit(argc, argv);
    return WINMAIN();
}
