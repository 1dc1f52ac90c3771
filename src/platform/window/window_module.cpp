// Loads the window module on demand. It is looked for beside the program,
// one folder up (the tools and tests of a build tree), and in the
// installed layout's lib/zarndrv/: always relative to the running program,
// never on a search path that the environment could change.
#include "platform/window/window.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

namespace platform {
namespace {

constexpr const char* kModuleName = "libzarn_window_qt.so";
void* module = nullptr;
std::string module_error;

std::string ProgramDir() {
    std::array<char, 4096> path{};
    ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) return ".";
    std::string p(path.data(), size_t(n));
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

bool LoadModule() {
    if (module) return true;
    const std::string dir = ProgramDir();
    const std::string candidates[] = {dir + "/" + kModuleName, dir + "/../" + kModuleName,
                                      dir + "/../lib/zarndrv/" + kModuleName};
    module_error.clear();
    for (const std::string& path : candidates) {
        if (access(path.c_str(), F_OK) != 0) continue;
        module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module) return true;
        const char* why = dlerror();
        module_error = why ? why : path + ": cannot be loaded";
        return false;
    }
    // Installed from packages, the driver is there without its windows
    // until their package is added.
    module_error = std::string(kModuleName) + " not found in " + dir + "/../lib/zarndrv (the windows come with the package " +
                   ZARN_WINDOWS_PACKAGE + ")";
    return false;
}

template <typename Fn>
Fn Entry(const char* name) {
    if (!LoadModule()) return nullptr;
    void* sym = dlsym(module, name);
    if (!sym) module_error = std::string(kModuleName) + ": no entry " + name;
    return reinterpret_cast<Fn>(sym);
}

}  // namespace

bool LoopInitWithWindows(int& argc, char** argv) {
    auto init = Entry<void (*)(int*, char**)>("zarn_window_qt_loop_init");
    if (!init) return false;
    init(&argc, argv);
    return true;
}

const char* WindowModuleError() { return module_error.c_str(); }

WindowSystem* QtWindowSystem() {
    auto system = Entry<WindowSystem* (*)()>("zarn_window_qt_system");
    return system ? system() : nullptr;
}

}  // namespace platform
