#include "platform/window/window.h"

#include <algorithm>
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
    // A variable set to an empty string counts as unset.
    return v && *v;
}

// One axis: a span larger than the area is cut to it, then moved in. An
// empty area (no screen known) leaves the span as it is.
static void FitSpan(int* from, int* to, int area_from, int area_to) {
    if (area_to <= area_from) return;
    // In 64 bits: the differences of two ints may not fit one.
    long long area = (long long)area_to - area_from;
    long long size = std::clamp((long long)*to - *from, 0LL, area);
    long long start = std::clamp((long long)*from, (long long)area_from, area_to - size);
    *from = int(start);
    *to = int(start + size);
}

Rect FitWithin(const Rect& frame, const Rect& area) {
    Rect r = frame;
    FitSpan(&r.left, &r.right, area.left, area.right);
    FitSpan(&r.top, &r.bottom, area.top, area.bottom);
    return r;
}

bool DisplayAvailable() { return Set("DISPLAY") || Set("WAYLAND_DISPLAY"); }

}  // namespace platform
