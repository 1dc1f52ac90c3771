/*
 * Replaces entries of the global file-call table with wrappers that run the real call first and
 * log an event only when it succeeded. The wrappers are plain functions, so they share one state
 * object through a global pointer, which the recorder sets up before installing them and frees
 * after restoring the table. Files are tracked by an identity number, apart from their names, so
 * that contents and names can reach a disk independently. Replaying a chosen subset of the log
 * over the starting disk then gives each possible state after a cut.
 */
#include "file_recorder.h"

#include "util/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <utility>

using namespace zarn::util;

namespace {

struct State {
    std::string root;  // absolute, without a trailing slash
    std::vector<DiskEvent> log;
    Disk start;
    std::map<std::pair<dev_t, ino_t>, int> ids;  // real inode -> identity
    int next_id = 1;
};
State* S = nullptr;

// An empty result means the path is not beneath the root, and Log drops such events. With root
// "/t/run", "/t/run/arc/a" gives "arc/a" and "/t/run" itself gives ".".
std::string Relative(std::string abs) {
    if (abs.rfind(S->root, 0) != 0) return {};
    abs.erase(0, S->root.size());
    if (abs.empty()) return ".";
    if (abs[0] == '/') abs.erase(0, 1);
    return abs;
}

// Asks the kernel for the descriptor's present name, so a file renamed while open is logged under
// its new name.
std::string FdPath(int fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? Relative(std::string(target, size_t(n))) : std::string();
}

// A relative path is taken as relative to the root, which holds only while the root is the working
// directory.
std::string PathOf(const char* path) {
    if (path[0] == '/') return Relative(path);
    std::string p(path);
    while (p.rfind("./", 0) == 0) p.erase(0, 2);
    return p;
}

// Returns 0 when fstat fails; real identities start at 1. The file system may reuse an inode
// number after a removal, so a created file passes fresh to get a new identity and not the removed
// file's.
int IdOf(int fd, bool fresh = false) {
    struct stat st;
    if (RealFileSys.fstat(fd, &st) != 0) return 0;
    auto key = std::make_pair(st.st_dev, st.st_ino);
    auto it = S->ids.find(key);
    if (it == S->ids.end() || fresh) return S->ids[key] = S->next_id++;
    return it->second;
}

void Log(DiskEvent e) {
    if (e.path.empty()) return;  // outside the root
    S->log.push_back(std::move(e));
}

int OpenWith(int (*real)(const char*, int, mode_t), const char* path, int flags, mode_t mode) {
    struct stat st;
    // Must be looked up before the real call: afterwards a file just created looks the same as one
    // that was there.
    bool existed = lstat(path, &st) == 0;
    int fd = real(path, flags, mode);
    if (fd < 0 || (flags & (O_DIRECTORY | O_PATH))) return fd;
    if ((flags & O_CREAT) && !existed) {
        Log({DiskEvent::Create, FdPath(fd), {}, IdOf(fd, true), 0, {}});
    } else if ((flags & O_TRUNC) && existed && (flags & O_ACCMODE) != O_RDONLY) {
        Log({DiskEvent::Trunc, FdPath(fd), {}, IdOf(fd), 0, {}});
    }
    return fd;
}
int Open(const char* path, int flags, mode_t mode) { return OpenWith(RealFileSys.open, path, flags, mode); }
int OpenBeneath(const char* path, int flags, mode_t mode) {
    return OpenWith(RealFileSys.open_beneath, path, flags, mode);
}
ssize_t Pwrite(int fd, const void* buf, size_t n, off_t pos) {
    ssize_t w = RealFileSys.pwrite(fd, buf, n, pos);
    // Only the w bytes really written are logged, so a short write is not replayed in full.
    if (w > 0)
        Log({DiskEvent::Write, FdPath(fd), {}, IdOf(fd), uint64_t(pos), std::string(static_cast<const char*>(buf), size_t(w))});
    return w;
}
int Ftruncate(int fd, off_t len) {
    int rc = RealFileSys.ftruncate(fd, len);
    if (rc == 0) Log({DiskEvent::Trunc, FdPath(fd), {}, IdOf(fd), uint64_t(len), {}});
    return rc;
}
int SyncWith(int (*real)(int), int fd) {
    int rc = real(fd);
    struct stat st;
    if (rc == 0 && RealFileSys.fstat(fd, &st) == 0) {
        // A directory sync is matched by path later, a file sync by identity, so each event
        // carries just that one key.
        if (S_ISDIR(st.st_mode)) Log({DiskEvent::DirSync, FdPath(fd), {}, 0, 0, {}});
        else Log({DiskEvent::Sync, FdPath(fd), {}, IdOf(fd), 0, {}});
    }
    return rc;
}
int Fsync(int fd) { return SyncWith(RealFileSys.fsync, fd); }
int Fdatasync(int fd) { return SyncWith(RealFileSys.fdatasync, fd); }
int UnlinkWith(int (*real)(const char*), const char* path) {
    int rc = real(path);
    if (rc == 0) Log({DiskEvent::Unlink, PathOf(path), {}, 0, 0, {}});
    return rc;
}
int Unlink(const char* path) { return UnlinkWith(RealFileSys.unlink, path); }
int UnlinkBeneath(const char* path) { return UnlinkWith(RealFileSys.unlink_beneath, path); }
int Rename(const char* from, const char* to) {
    int rc = RealFileSys.rename(from, to);
    if (rc == 0) Log({DiskEvent::Rename, PathOf(from), PathOf(to), 0, 0, {}});
    return rc;
}

// Gives "." for a name without a slash, the same form Relative gives the root, so that DisksAt can
// compare the two.
std::string DirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

void Apply(Disk& d, const DiskEvent& e, size_t only_bytes = std::string::npos) {
    switch (e.kind) {
    case DiskEvent::Write: {
        auto it = d.inodes.find(e.inode);
        // The contents exist only once the file's Create has been applied. If the cut lost that
        // Create, even a synced write has nowhere to land and is skipped.
        if (it == d.inodes.end()) break;
        std::string data = e.data.substr(0, only_bytes);
        std::string& b = it->second;
        // A write past the end leaves zeros in the gap: 2 bytes at offset 5 of a 3-byte file make
        // it 7 long, with bytes 3 and 4 zero.
        if (b.size() < e.off + data.size()) b.resize(e.off + data.size(), '\0');
        b.replace(e.off, data.size(), data);
        break;
    }
    case DiskEvent::Trunc: {
        auto it = d.inodes.find(e.inode);
        if (it != d.inodes.end()) it->second.resize(e.off, '\0');
        break;
    }
    case DiskEvent::Create:
        d.inodes[e.inode] = "";
        d.names[e.path] = e.inode;
        break;
    // Only the name goes; the bytes stay under their identity, unseen by Files.
    case DiskEvent::Unlink: d.names.erase(e.path); break;
    case DiskEvent::Rename: {
        auto it = d.names.find(e.path);
        if (it == d.names.end()) break;
        int id = it->second;
        d.names.erase(it);
        // An existing target name is pointed at the moved file, which replaces the old one in a
        // single step.
        d.names[e.to] = id;
        break;
    }
    default: break;
    }
}

// Relies on the order of Kind: the five changes come first, up to Rename, then the syncs and the
// reply mark.
bool IsChange(const DiskEvent& e) { return e.kind <= DiskEvent::Rename; }

}  // namespace

std::map<std::string, std::string> Disk::Files() const {
    std::map<std::string, std::string> out;
    for (const auto& [name, id] : names) {
        auto it = inodes.find(id);
        out[name] = it == inodes.end() ? std::string() : it->second;
    }
    return out;
}

FileRecorder::FileRecorder(const std::string& root) {
    S = new State;
    // Links in the root must be resolved, because the names read from /proc are resolved too and
    // Relative compares plain prefixes.
    S->root = std::filesystem::canonical(root).string();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(S->root)) {
        if (entry.is_directory()) S->start.dirs.push_back(Relative(entry.path().string()));
        if (!entry.is_regular_file()) continue;
        std::string rel = Relative(entry.path().string());
        struct stat st;
        if (stat(entry.path().c_str(), &st) != 0) continue;
        int id = S->ids[{st.st_dev, st.st_ino}] = S->next_id++;
        std::ifstream in(entry.path(), std::ios::binary);
        S->start.inodes[id].assign(std::istreambuf_iterator<char>(in), {});
        S->start.names[rel] = id;
    }
    // Copying the whole table first keeps the calls not wrapped below real. This comes after the
    // scan, when the starting disk is complete.
    FileSys = RealFileSys;
    FileSys.open = Open;
    FileSys.open_beneath = OpenBeneath;
    FileSys.pwrite = Pwrite;
    FileSys.ftruncate = Ftruncate;
    FileSys.fsync = Fsync;
    FileSys.fdatasync = Fdatasync;
    FileSys.unlink = Unlink;
    FileSys.unlink_beneath = UnlinkBeneath;
    FileSys.rename = Rename;
}

FileRecorder::~FileRecorder() {
    FileSys = RealFileSys;
    delete S;
    S = nullptr;
}

void FileRecorder::MarkReply() { S->log.push_back({DiskEvent::Reply, ".", {}, 0, 0, {}}); }
// The reference dies with the recorder, so a caller that needs the log longer must copy it.
const std::vector<DiskEvent>& FileRecorder::log() const { return S->log; }
const Disk& FileRecorder::start() const { return S->start; }

// The count at must not exceed log.size(). With nothing pending the result is a single disk.
std::vector<Disk> DisksAt(const Disk& start, const std::vector<DiskEvent>& log, size_t at) {
    // Which changes before `at` a later sync made durable.
    std::vector<bool> durable(at, false);
    // Log positions of changes not yet synced, kept in log order.
    std::vector<size_t> pending;
    for (size_t i = 0; i < at; ++i) {
        const DiskEvent& e = log[i];
        if (IsChange(e)) {
            pending.push_back(i);
            continue;
        }
        if (e.kind != DiskEvent::Sync && e.kind != DiskEvent::DirSync) continue;
        std::vector<size_t> still;
        for (size_t j : pending) {
            const DiskEvent& c = log[j];
            // A file sync covers that file's bytes and length but not its name; a directory sync
            // covers names directly in that directory. Syncing either directory of a rename makes
            // the whole rename durable.
            bool covered = e.kind == DiskEvent::Sync
                               ? (c.kind == DiskEvent::Write || c.kind == DiskEvent::Trunc) && c.inode == e.inode
                               : (c.kind == DiskEvent::Create || c.kind == DiskEvent::Unlink || c.kind == DiskEvent::Rename) &&
                                     (DirOf(c.path) == e.path || (c.kind == DiskEvent::Rename && DirOf(c.to) == e.path));
            if (covered) durable[j] = true;
            else still.push_back(j);
        }
        pending = std::move(still);
    }
    // Goes through the log in its own order, so a durable change is applied even when an earlier
    // pending one is left out. A nonnegative alone replaces the prefix with that one pending
    // change.
    auto build = [&](size_t prefix, size_t torn_bytes, long alone = -1) {
        Disk d = start;
        std::set<size_t> chosen(pending.begin(), pending.begin() + long(prefix));
        if (alone >= 0) chosen = {pending[size_t(alone)]};
        for (size_t i = 0; i < at; ++i) {
            if (durable[i] || chosen.count(i)) Apply(d, log[i]);
            else if (torn_bytes && prefix < pending.size() && i == pending[prefix]) Apply(d, log[i], torn_bytes);
        }
        return d;
    };
    std::vector<Disk> out;
    for (size_t k = 0; k <= pending.size(); ++k) {
        out.push_back(build(k, 0));
        if (k < pending.size()) {
            const DiskEvent& next = log[pending[k]];
            // Bytes up to the next 512-byte boundary: a write at offset 1000 has 24 left in its
            // sector, since 1000 % 512 is 488. A write that fits within them is not torn.
            size_t sector = 512 - next.off % 512;
            if (next.kind == DiskEvent::Write && next.data.size() > sector) out.push_back(build(k, sector));
            // The disk may also write back a later change before earlier ones.
            if (k > 0) out.push_back(build(0, 0, long(k)));
        }
    }
    return out;
}

void WriteDisk(const Disk& disk, const std::string& dir) {
    // Made separately because a directory without files would not arise from the file names below.
    for (const std::string& d : disk.dirs) std::filesystem::create_directories(std::filesystem::path(dir) / d);
    for (const auto& [name, bytes] : disk.Files()) {
        std::filesystem::path p = std::filesystem::path(dir) / name;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
    }
}
