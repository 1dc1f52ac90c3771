#include "platform/window/window.h"

#include <cstdlib>

namespace platform {

static WindowSystem* chosen = nullptr;
static WindowSystem* installed = nullptr;

void WindowSystemInit() {
    chosen = LoopHasGui() ? QtWindowSystem() : nullptr;
    if (!chosen) chosen = ConsoleWindowSystem();
}

WindowSystem& Windows() {
    if (installed) return *installed;
    if (!chosen) WindowSystemInit();
    return *chosen;
}

void SetWindowSystem(WindowSystem* ws) { installed = ws; }

static bool Set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

bool DisplayAvailable() { return Set("DISPLAY") || Set("WAYLAND_DISPLAY"); }

}  // namespace platform
