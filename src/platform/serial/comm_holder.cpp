// Who holds a serial device: the process whose flock on it /proc/locks
// shows, else a process with the device open (seen in /proc/PID/fd).
#include "platform/serial/comm.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

std::string ProcessName(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!in || !std::getline(in, name)) return "";
    return name;
}

// The pid of the flock on the inode (dev, ino), or 0.
long FlockHolder(dev_t dev, ino_t ino) {
    std::ifstream in("/proc/locks");
    std::string line;
    char want[64];
    std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(dev), minor(dev), (unsigned long long)ino);
    while (std::getline(in, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF"
        std::istringstream f(line);
        std::string n, kind, mode, access, pid, where;
        if (!(f >> n >> kind >> mode >> access >> pid >> where)) continue;
        if (kind == "FLOCK" && where == want) return std::atol(pid.c_str());
    }
    return 0;
}

// A process other than this one with the device open, or 0.
long OpenHolder(const char* path) {
    char real[PATH_MAX];
    if (!realpath(path, real)) return 0;
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    long found = 0;
    while (dirent* e = readdir(proc)) {
        long pid = std::atol(e->d_name);
        if (pid <= 0 || pid == long(getpid())) continue;
        std::string fds = std::string("/proc/") + e->d_name + "/fd";
        DIR* d = opendir(fds.c_str());
        if (!d) continue;
        while (dirent* fd = readdir(d)) {
            char target[PATH_MAX];
            ssize_t n = readlink((fds + "/" + fd->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = 0;
            if (std::strcmp(target, real) == 0) {
                found = pid;
                break;
            }
        }
        closedir(d);
        if (found) break;
    }
    closedir(proc);
    return found;
}

}  // namespace

std::string DeviceHolder(const char* path) {
    struct stat st{};
    if (stat(path, &st) != 0) return "";
    long pid = FlockHolder(st.st_dev, st.st_ino);
    if (pid == 0) pid = OpenHolder(path);
    if (pid == 0) return "";
    std::string name = ProcessName(pid);
    return (name.empty() ? std::string("?") : name) + " (pid " + std::to_string(pid) + ")";
}

}  // namespace platform
