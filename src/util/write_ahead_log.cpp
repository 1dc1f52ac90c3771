// The write-ahead log (write_ahead_log.h): entries gathered, appended with
// one sync, applied in place, checkpointed, replayed at start-up.
#include "util/write_ahead_log.h"

#include "util/checksum.h"
#include "util/file_ops.h"
#include "util/little_endian.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <utility>
#include <vector>

namespace zarn::util {

const char kLogFile[] = "zarnwal.tmp";

namespace {

constexpr char kMark[4] = {'Z', 'W', 'L', '1'};
constexpr size_t kHeadSize = 16;
// Far above any request's changes (the first start's 80 records are about
// 120 KiB): a longer length is a broken entry.
constexpr uint32_t kBodyMax = 16u << 20;

struct Change {
    char kind = 0;  // 'W', 'T', 'C', 'R'
    FileScope scope = FileScope::Anywhere;
    std::string path;
    uint64_t pos = 0;  // 'W': where; 'T': the length
    std::string bytes;
    bool deferred = false;
};

struct LogState {
    FileHandle f;
    uint64_t size = 0;    // where the next entry goes: the end of the entries since the last checkpoint
    uint64_t length = 0;  // the file's length: space kept for entries
    dev_t dev = 0;        // the file the name named when it was opened
    ino_t ino = 0;
    uint32_t next_seq = 1;
    std::vector<Change> entry;     // being gathered
    std::vector<Change> behind;    // deferred writes that failed after their entry was durable
    std::set<std::pair<std::string, FileScope>> files;  // to sync at the checkpoint
    std::set<std::string> dirs;
    int entries = 0;
    size_t checkpoint_size = 256 * 1024;
    LogCounts counts;
    std::string failed;  // the file a replay could not change
    bool held = false;
};
LogState L;

// A number of n bytes (2, 4 or 8) at at; the caller has checked the length.
uint64_t Get(const std::string& in, size_t at, int n) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in.data() + at);
    return n == 2 ? GetLe16(p) : n == 4 ? GetLe32(p) : GetLe64(p);
}

std::string Encode(const std::vector<Change>& changes, uint32_t seq) {
    std::string body;
    for (const Change& c : changes) {
        body += c.kind;
        body += char(c.scope == FileScope::WorkDir ? 1 : 0);
        AppendLe16(body, uint16_t(c.path.size()));
        body += c.path;
        if (c.kind == 'W') {
            AppendLe64(body, c.pos);
            AppendLe32(body, uint32_t(c.bytes.size()));
            body += c.bytes;
        } else if (c.kind == 'T') {
            AppendLe64(body, c.pos);
        }
    }
    std::string out(kMark, 4);
    AppendLe32(out, seq);
    AppendLe32(out, uint32_t(body.size()));
    const uint32_t sum = Crc32(body.data(), body.size(), Crc32(out.data() + 4, 8));
    AppendLe32(out, sum);
    return out + body;
}

// The changes of a body; false when it does not parse whole.
bool Decode(const std::string& body, std::vector<Change>* out) {
    size_t at = 0;
    while (at < body.size()) {
        if (body.size() - at < 4) return false;
        Change c;
        c.kind = body[at];
        c.scope = body[at + 1] == 1 ? FileScope::WorkDir : FileScope::Anywhere;
        const size_t plen = size_t(Get(body, at + 2, 2));
        at += 4;
        if (body.size() - at < plen || plen == 0) return false;
        c.path = body.substr(at, plen);
        at += plen;
        if (c.path.find('\0') != std::string::npos) return false;
        if (c.kind == 'W') {
            if (body.size() - at < 12) return false;
            c.pos = Get(body, at, 8);
            const size_t n = size_t(Get(body, at + 8, 4));
            at += 12;
            if (body.size() - at < n) return false;
            c.bytes = body.substr(at, n);
            at += n;
        } else if (c.kind == 'T') {
            if (body.size() - at < 8) return false;
            c.pos = Get(body, at, 8);
            at += 8;
        } else if (c.kind != 'C' && c.kind != 'R') {
            return false;
        }
        out->push_back(std::move(c));
    }
    return true;
}

std::string DirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// What the next checkpoint syncs for the change.
void Note(const Change& c) {
    if (c.kind == 'W' || c.kind == 'T') L.files.insert({c.path, c.scope});
    if (c.kind == 'C') L.files.insert({c.path, c.scope});
    if (c.kind == 'C' || c.kind == 'R') L.dirs.insert(c.path);
}

// Makes changes in place. A write or length for a file that is not there
// any more is passed over: a later change removed it, or someone else did,
// and it must not come back half made. The file of the last write stays
// open for the next change of the same file (a start's 80 records: one
// open).
class Applier {
public:
    bool Apply(const Change& c) {
        const int wr = O_WRONLY | O_NOFOLLOW;
        if (c.kind == 'W' || c.kind == 'T') {
            if (!f_.is_open() || path_ != c.path || scope_ != c.scope) {
                f_ = OpenRegularFile(c.path.c_str(), wr, nullptr, 0, c.scope);
                path_ = c.path;
                scope_ = c.scope;
                if (!f_.is_open()) return errno == ENOENT;
            }
            return c.kind == 'W' ? WriteFull(f_.fd(), c.bytes.data(), c.bytes.size(), c.pos)
                                 : TruncateFile(f_.fd(), c.pos);
        }
        f_.Close();  // a file made or removed: names are looked up afresh
        if (c.kind == 'C') return OpenRegularFile(c.path.c_str(), wr | O_CREAT, nullptr, 0644, c.scope).is_open();
        if (c.kind == 'R') {
            int rc = c.scope == FileScope::WorkDir ? FileSys.unlink_beneath(c.path.c_str()) : FileSys.unlink(c.path.c_str());
            return rc == 0 || errno == ENOENT;
        }
        return false;
    }

private:
    FileHandle f_;
    std::string path_;
    FileScope scope_ = FileScope::Anywhere;
};

void Add(char kind, const char* path, FileScope scope, uint64_t pos, const void* bytes, size_t n, bool deferred) {
    Change c;
    c.kind = kind;
    c.scope = scope;
    c.path = path;
    c.pos = pos;
    if (bytes) c.bytes.assign(static_cast<const char*>(bytes), n);
    c.deferred = deferred;
    L.entry.push_back(std::move(c));
}

// The log emptied, and that on disk: the first entry's head cleared in
// place, so no entry before it can come back. The file keeps its length:
// the space stays the log's, and an entry written later needs no new
// blocks on a full disk.
bool Reset() {
    if (L.size == 0) return true;
    const char zero[kHeadSize] = {};
    if (!WriteFull(L.f.fd(), zero, sizeof zero, 0) || !DataSyncFile(L.f.fd())) return false;
    L.size = 0;
    return true;
}

// The file made as long as the log may grow between checkpoints, so that
// a full disk cannot refuse an entry. Zeros, not synced: the first entry's
// sync brings the length to the disk with it.
bool Reserve(uint64_t length) {
    if (L.length >= length) return true;
    const std::string zeros(size_t(length - L.length), '\0');
    if (!WriteFull(L.f.fd(), zeros.data(), zeros.size(), L.length)) return false;
    L.length = length;
    return true;
}

// Applies the whole entries of the log's bytes in order; stops at the
// first broken one. -1 (errno, *what) when a change cannot be made.
int Replay(const std::string& log, const char** what) {
    size_t at = 0;
    int applied = 0;
    uint32_t seq = 0;
    while (log.size() - at >= kHeadSize && std::memcmp(log.data() + at, kMark, 4) == 0) {
        const uint32_t s = uint32_t(Get(log, at + 4, 4));
        const uint32_t len = uint32_t(Get(log, at + 8, 4));
        const uint32_t sum = uint32_t(Get(log, at + 12, 4));
        if (len > kBodyMax || log.size() - at - kHeadSize < len) break;
        if (applied > 0 && s != seq + 1) break;  // a stale entry behind the last one written
        const std::string body = log.substr(at + kHeadSize, len);
        if (Crc32(body.data(), body.size(), Crc32(log.data() + at + 4, 8)) != sum) break;
        std::vector<Change> changes;
        if (!Decode(body, &changes)) break;
        Applier applier;
        for (const Change& c : changes) {
            Note(c);
            if (!applier.Apply(c)) {
                L.failed = c.path;
                *what = L.failed.c_str();
                return -1;
            }
        }
        seq = s;
        L.next_seq = s + 1;
        ++applied;
        at += kHeadSize + len;
    }
    L.size = at;
    return applied;
}

}  // namespace

int OpenLog(const char** what) {
    CloseLog();
    *what = kLogFile;
    struct stat st;
    bool made = false;
    L.f = OpenRegularFile(kLogFile, O_RDWR | O_NOFOLLOW, &st);
    if (!L.f.is_open() && errno == ENOENT) {
        L.f = OpenRegularFile(kLogFile, O_RDWR | O_NOFOLLOW | O_CREAT | O_EXCL, &st, 0644);
        made = L.f.is_open();
    }
    if (!L.f.is_open()) {
        int err = errno;
        L.f.Close();
        errno = err;
        return -1;
    }
    std::string bytes(size_t(st.st_size), '\0');
    if (!bytes.empty() && ReadFull(L.f.fd(), bytes.data(), bytes.size(), 0) != long(bytes.size())) {
        int err = errno ? errno : EIO;
        L.f.Close();
        errno = err;
        return -1;
    }
    L.length = bytes.size();
    L.dev = st.st_dev;
    L.ino = st.st_ino;
    // A new log's name is on disk with the first checkpoint; before it
    // nothing counts on the log but the start's own set-up, which a start
    // does again.
    if (made) L.dirs.insert(kLogFile);
    int applied = Replay(bytes, what);
    if (applied < 0) {
        int err = errno;
        L.f.Close();
        errno = err;
        return -1;
    }
    L.counts.replayed += applied;
    if ((L.size > 0 && !CheckpointLog()) || !Reserve(L.checkpoint_size + L.checkpoint_size / 4)) {
        int err = errno;
        *what = kLogFile;
        L.f.Close();
        errno = err;
        return -1;
    }
    return applied;
}

void CloseLog() {
    L.f.Close();
    L.size = 0;
    L.length = 0;
    L.entry.clear();
    L.behind.clear();
    L.files.clear();
    L.dirs.clear();
    L.entries = 0;
    L.held = false;
}

bool LogIsOpen() { return L.f.is_open(); }

void LogWrite(const char* path, FileScope scope, uint64_t pos, const void* bytes, size_t n) {
    Add('W', path, scope, pos, bytes, n, false);
}
void LogDeferredWrite(const char* path, FileScope scope, uint64_t pos, const void* bytes, size_t n) {
    Add('W', path, scope, pos, bytes, n, true);
}
void LogTruncate(const char* path, FileScope scope, uint64_t len) { Add('T', path, scope, len, nullptr, 0, false); }
void LogCreate(const char* path, FileScope scope) { Add('C', path, scope, 0, nullptr, 0, false); }
void LogRemove(const char* path, FileScope scope) { Add('R', path, scope, 0, nullptr, 0, false); }

void LogNamedWrite(char* name, FileScope scope, uint64_t pos, const void* bytes, size_t n) {
    LogWrite(MappedName(name).c_str(), scope, pos, bytes, n);
}
void LogNamedTruncate(char* name, FileScope scope, uint64_t len) { LogTruncate(MappedName(name).c_str(), scope, len); }
void LogNamedCreate(char* name, FileScope scope) { LogCreate(MappedName(name).c_str(), scope); }
void LogNamedRemove(char* name, FileScope scope) { LogRemove(MappedName(name).c_str(), scope); }

bool LogEntryPending() { return !L.entry.empty(); }
void HoldLogEntry(bool hold) { L.held = hold; }
bool LogEntryHeld() { return L.held; }

bool DeferredWritesBehind() { return !L.behind.empty(); }
void LogStillToWrite(const char* path, FileScope scope, uint64_t pos, const void* bytes, size_t n) {
    Change c;
    c.kind = 'W';
    c.scope = scope;
    c.path = path;
    c.pos = pos;
    c.bytes.assign(static_cast<const char*>(bytes), n);
    L.behind.push_back(std::move(c));
}
bool RetryDeferredWrites() {
    std::vector<Change> behind;
    Applier applier;
    for (Change& c : L.behind)
        if (!applier.Apply(c)) behind.push_back(std::move(c));
    L.behind = std::move(behind);
    return L.behind.empty();
}
void DropLogEntry() { L.entry.clear(); }

// The log's name no longer names the open log (a clean-up of "*.tmp"
// removed it, or something replaced it): entries written there would be
// lost to the next start. The files are synced with a checkpoint, and the
// log is made anew under its name, that on disk. False (errno) when it
// cannot be.
bool Renew() {
    if (!CheckpointLog()) return false;
    RemovePath(kLogFile);  // whatever took its place is not the driver's log
    struct stat st;
    FileHandle f = OpenRegularFile(kLogFile, O_RDWR | O_NOFOLLOW | O_CREAT | O_EXCL, &st, 0644);
    if (!f.is_open() || !SyncDirOf(kLogFile)) return false;
    L.f = std::move(f);
    L.dev = st.st_dev;
    L.ino = st.st_ino;
    L.size = L.length = 0;
    ++L.counts.renewed;
    return Reserve(L.checkpoint_size + L.checkpoint_size / 4);
}

bool StillNamed() {
    struct stat st;
    return LinkStatPath(kLogFile, &st) && st.st_dev == L.dev && st.st_ino == L.ino;
}

bool CommitLogEntry() {
    if (L.entry.empty()) return true;
    std::vector<Change> entry = std::move(L.entry);
    L.entry.clear();
    if (!L.f.is_open()) {
        errno = EBADF;
        return false;
    }
    if (!StillNamed() && !Renew()) return false;
    const std::string bytes = Encode(entry, L.next_seq);
    // Past the space kept: the files first, so the entry starts the log
    // again in that space.
    if (L.size > 0 && L.size + bytes.size() > L.length && !CheckpointLog()) return false;
    if (!WriteFull(L.f.fd(), bytes.data(), bytes.size(), L.size) || !DataSyncFile(L.f.fd())) {
        // Nothing of it may count: its head is cleared (in space the file
        // has), so that no start takes it up; a later entry goes there.
        int err = errno;
        const char zero[kHeadSize] = {};
        WriteFull(L.f.fd(), zero, sizeof zero, L.size);
        errno = err;
        return false;
    }
    L.size += bytes.size();
    if (L.size > L.length) L.length = L.size;
    ++L.next_seq;
    ++L.entries;
    ++L.counts.commits;
    Applier applier;
    for (Change& c : entry) {
        Note(c);
        if (c.deferred && !applier.Apply(c)) L.behind.push_back(std::move(c));
    }
    return true;
}

bool CheckpointLog() {
    if (!L.f.is_open()) {
        errno = EBADF;
        return false;
    }
    // Deferred writes that failed after their entry went in first: until
    // they are in place, the log is their only copy.
    if (!RetryDeferredWrites()) return false;
    for (const auto& [path, scope] : L.files) {
        FileHandle f = OpenRegularFile(path.c_str(), O_RDONLY | O_NOFOLLOW, nullptr, 0, scope);
        if (!f.is_open() && errno == ENOENT) continue;  // removed since: its directory is synced below
        if (!f.is_open() || !DataSyncFile(f.fd())) return false;
    }
    std::set<std::string> dirs;
    for (const std::string& path : L.dirs) dirs.insert(DirOf(path));
    for (const std::string& dir : dirs) {
        std::string in = dir + "/x";  // SyncDirOf takes a path inside the directory
        if (!SyncDirOf(in.c_str())) return false;
    }
    if (!Reset()) return false;
    L.files.clear();
    L.dirs.clear();
    L.entries = 0;
    ++L.counts.checkpoints;
    return true;
}

bool LogWantsCheckpoint() { return L.size >= L.checkpoint_size; }
uint64_t LogLength() { return L.size; }
int LogEntriesSinceCheckpoint() { return L.entries; }
LogCounts LogStats() { return L.counts; }
void SetLogCheckpointSize(size_t bytes) { L.checkpoint_size = bytes; }

}  // namespace zarn::util
