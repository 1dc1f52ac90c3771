/*
 * Swaps the entries of the global FileSys table for wrappers that ask Match whether a rule fires,
 * then either fail through Fail or forward to RealFileSys. Path calls are matched on the path
 * given, descriptor calls on the path FdPath reads back from /proc. The rules and the counter are
 * shared by the whole file, so one plan can be in force at a time, and nothing here locks them
 * against calls from several threads.
 */
#include "support/file_faults.h"

#include "util/file_ops.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

using namespace zarn::util;

namespace {

struct Rule {
    FileFault fault;
    int seen = 0;  // matching calls so far
};

// Kept outside FileFaultPlan because the wrappers are plain functions with no plan object to
// reach.
std::vector<Rule> Rules;
int Fired = 0;
bool Active = false;

// The path an open descriptor names: what the descriptor calls are matched on.
std::string FdPath(int fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    // When the link cannot be read the path is empty, which matches only rules that have an empty
    // path themselves.
    return n > 0 ? std::string(target, size_t(n)) : std::string();
}

// The rule that fires for this call, or nullptr; counts the call.
Rule* Match(FileOp op, const std::string& path) {
    // After Lift, calls are neither matched nor counted.
    if (!Active) return nullptr;
    Rule* hit = nullptr;
    // The loop goes on after a hit so that later rules count this call too. ShortWrite relies on
    // it: its second rule must have seen the call on which the first one fired. Of several rules
    // that fire together, the first in the list wins.
    for (Rule& r : Rules) {
        if (r.fault.op != op) continue;
        if (!r.fault.path.empty() && path.find(r.fault.path) == std::string::npos) continue;
        int k = ++r.seen;
        // With nth 2 and times 3 the calls 2, 3 and 4 fire, as k must stay below 5; with times 0
        // every call from the second on does.
        bool in = k >= r.fault.nth && (r.fault.times == 0 || k < r.fault.nth + r.fault.times);
        if (in && !hit) hit = &r;
    }
    // Counts calls, not rules: two rules firing on one call add one.
    if (hit) ++Fired;
    return hit;
}

template <typename T>
T Fail(const Rule* r, T value) {
    // Set last, just before returning, so that the system calls made while matching, or the real
    // close, cannot leave another value behind.
    errno = r->fault.err;
    return value;
}

int Open(const char* path, int flags, mode_t mode) {
    if (Rule* r = Match(FileOp::Open, path)) return Fail(r, -1);
    return RealFileSys.open(path, flags, mode);
}
int OpenBeneathFault(const char* path, int flags, mode_t mode) {
    // Shares FileOp::Open with the plain open, so nth counts both kinds of open in one sequence.
    if (Rule* r = Match(FileOp::Open, path)) return Fail(r, -1);
    return RealFileSys.open_beneath(path, flags, mode);
}
int Close(int fd) {
    if (Rule* r = Match(FileOp::Close, FdPath(fd))) {
        RealFileSys.close(fd);  // a close that fails still frees the descriptor
        return Fail(r, -1);
    }
    return RealFileSys.close(fd);
}
ssize_t Pread(int fd, void* buf, size_t n, off_t pos) {
    if (Rule* r = Match(FileOp::Pread, FdPath(fd))) {
        if (r->fault.only_bytes < 0) return Fail(r, ssize_t(-1));
        // A short read really moves its bytes and leaves errno alone, as the system would; the
        // caller sees a smaller count, not an error.
        return RealFileSys.pread(fd, buf, std::min(n, size_t(r->fault.only_bytes)), pos);
    }
    return RealFileSys.pread(fd, buf, n, pos);
}
ssize_t Pwrite(int fd, const void* buf, size_t n, off_t pos) {
    if (Rule* r = Match(FileOp::Pwrite, FdPath(fd))) {
        if (r->fault.only_bytes < 0) return Fail(r, ssize_t(-1));
        // The bytes that fit do reach the file, so a test finds a partly written record there.
        return RealFileSys.pwrite(fd, buf, std::min(n, size_t(r->fault.only_bytes)), pos);
    }
    return RealFileSys.pwrite(fd, buf, n, pos);
}
int Ftruncate(int fd, off_t len) {
    if (Rule* r = Match(FileOp::Ftruncate, FdPath(fd))) return Fail(r, -1);
    return RealFileSys.ftruncate(fd, len);
}
int Fstat(int fd, struct stat* st) {
    if (Rule* r = Match(FileOp::Fstat, FdPath(fd))) return Fail(r, -1);
    return RealFileSys.fstat(fd, st);
}
int Stat(const char* path, struct stat* st) {
    if (Rule* r = Match(FileOp::Stat, path)) return Fail(r, -1);
    return RealFileSys.stat(path, st);
}
int Flock(int fd, int op) {
    if (Rule* r = Match(FileOp::Flock, FdPath(fd))) return Fail(r, -1);
    return RealFileSys.flock(fd, op);
}
int Fsync(int fd) {
    if (Rule* r = Match(FileOp::Fsync, FdPath(fd))) return Fail(r, -1);
    return RealFileSys.fsync(fd);
}
int Fdatasync(int fd) {
    if (Rule* r = Match(FileOp::Fdatasync, FdPath(fd))) return Fail(r, -1);
    return RealFileSys.fdatasync(fd);
}
int Rename(const char* from, const char* to) {
    // Matched on the old name only; a rule naming the target does not fire unless the old name
    // contains it too.
    if (Rule* r = Match(FileOp::Rename, from)) return Fail(r, -1);
    return RealFileSys.rename(from, to);
}
int Unlink(const char* path) {
    if (Rule* r = Match(FileOp::Unlink, path)) return Fail(r, -1);
    return RealFileSys.unlink(path);
}
int UnlinkBeneathFault(const char* path) {
    if (Rule* r = Match(FileOp::Unlink, path)) return Fail(r, -1);
    return RealFileSys.unlink_beneath(path);
}
int Mkdir(const char* path, mode_t mode) {
    if (Rule* r = Match(FileOp::Mkdir, path)) return Fail(r, -1);
    return RealFileSys.mkdir(path, mode);
}
DIR* Opendir(const char* path) {
    if (Rule* r = Match(FileOp::Opendir, path)) return Fail(r, static_cast<DIR*>(nullptr));
    return RealFileSys.opendir(path);
}

}  // namespace

FileFaultPlan::FileFaultPlan(std::vector<FileFault> faults) {
    // A new plan replaces the rules and count of an earlier one instead of adding to them.
    Rules.clear();
    for (FileFault& f : faults) Rules.push_back({std::move(f)});
    Fired = 0;
    Active = true;
    // Starting from the real table keeps entries that have no wrapper working.
    FileSys = RealFileSys;
    FileSys.open = Open;
    FileSys.open_beneath = OpenBeneathFault;
    FileSys.close = Close;
    FileSys.pread = Pread;
    FileSys.pwrite = Pwrite;
    FileSys.ftruncate = Ftruncate;
    FileSys.fstat = Fstat;
    FileSys.stat = Stat;
    FileSys.flock = Flock;
    FileSys.fsync = Fsync;
    FileSys.fdatasync = Fdatasync;
    FileSys.rename = Rename;
    FileSys.unlink = Unlink;
    FileSys.unlink_beneath = UnlinkBeneathFault;
    FileSys.mkdir = Mkdir;
    FileSys.opendir = Opendir;
}

FileFaultPlan::~FileFaultPlan() {
    Lift();
    FileSys = RealFileSys;
}

int FileFaultPlan::fired() const { return Fired; }

// The wrappers stay in the table and forward while Active is false; the destructor puts the real
// table back. Fired is kept, so fired() still answers afterwards.
void FileFaultPlan::Lift() {
    Active = false;
    Rules.clear();
}

// The EIO and ENOSPC plans fail a single call, as times defaults to 1, while the disk of the short
// write stays full until the plan is lifted.
const WriteFaultKind kWriteFaults[3] = {
    {"short write", [](int nth, const std::string& path) { return ShortWrite(nth, path, 7); }},
    {"EIO", [](int nth, const std::string& path) { return std::vector<FileFault>{{FileOp::Pwrite, nth, path, EIO}}; }},
    {"ENOSPC",
     [](int nth, const std::string& path) { return std::vector<FileFault>{{FileOp::Pwrite, nth, path, ENOSPC}}; }},
};

std::vector<FileFault> ShortWrite(int nth, const std::string& path, long bytes) {
    // ShortWrite(1, path, 7) lets the first pwrite move at most 7 bytes and fails the second and
    // all later ones with ENOSPC.
    return {{FileOp::Pwrite, nth, path, 0, bytes, 1}, {FileOp::Pwrite, nth + 1, path, ENOSPC, -1, 0}};
}
