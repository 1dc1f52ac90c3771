/*
 * Keeps terminal messages on disk until they are done with, in a log that grows by appended
 * records. Add writes an 'M' record with the message, MarkSent an 'S' and MarkDone a 'D' with its
 * id, and Compact replaces the log by one 'C' record holding the counters. Open comes first: it
 * replays the records to rebuild the pending list, the counters and the last message. size_ is the
 * end of the last good record, where the next one goes.
 */
#include "spool.h"

#include "util/checksum.h"
#include "util/little_endian.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int64_t kCompactAbove = 1 << 20;  // bytes of done records worth a rewrite
// Replay takes a length above this as damage, not as a record.
constexpr uint32_t kMaxRecord = 1 << 20;

using zarn::util::AppendLe32;
using zarn::util::AppendLe64;

// Does not check bounds: Replay compares the body's size with its kind before reading from it.
uint64_t GetU64(const std::string& s, size_t at) {
    return zarn::util::GetLe64(reinterpret_cast<const unsigned char*>(s.data()) + at);
}
uint32_t GetU32(const char* p) { return zarn::util::GetLe32(reinterpret_cast<const unsigned char*>(p)); }

// Length, checksum of the body, then the body, so Replay can tell a whole record from a torn one.
// An 'S' body of 9 bytes makes a record of 17.
std::string Framed(const std::string& body) {
    std::string rec;
    AppendLe32(rec, uint32_t(body.size()));
    AppendLe32(rec, zarn::util::Crc32(body.data(), body.size()));
    return rec + body;
}

// Reads errno, so it belongs directly after the call that failed.
std::string Errno(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// A rename is lasting only once the directory itself is synced.
bool SyncDir(const std::string& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

}  // namespace

Spool::~Spool() {
    if (fd_ >= 0) close(fd_);
}

bool Spool::Open(const std::string& dir, std::string* why) {
    dir_ = dir;
    path_ = dir + "/spool.log";
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = Errno("cannot make", dir);
        return false;
    }
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        *why = Errno("cannot open", path_);
        return false;
    }
    if (!Replay(why)) return false;
    // With nothing pending only the counters matter, so the log starts short again whatever its
    // size.
    if (pending_.empty() && size_ > 0) return Compact(why);
    return true;
}

SpooledMessage* Spool::Find(uint64_t id) {
    for (SpooledMessage& m : pending_)
        if (m.id == id) return &m;
    return nullptr;
}

// Applies the records in the order they were written and stops at the first one that is short,
// damaged or unknown. Everything from there on is cut off, so that new records follow directly on
// good ones.
bool Spool::Replay(std::string* why) {
    std::string all;
    char buf[65536];
    for (;;) {
        ssize_t n = pread(fd_, buf, sizeof buf, off_t(all.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = Errno("cannot read", path_);
            return false;
        }
        if (n == 0) break;
        all.append(buf, size_t(n));
    }
    size_t at = 0;
    while (at + 8 <= all.size()) {
        uint32_t len = GetU32(all.data() + at), crc = GetU32(all.data() + at + 4);
        // A zero length must stop here, since the kind is read from the first byte of the body.
        if (len == 0 || len > kMaxRecord || at + 8 + len > all.size()) break;
        std::string body = all.substr(at + 8, len);
        if (zarn::util::Crc32(body.data(), body.size()) != crc) break;
        char kind = body[0];
        // The fixed part is 26 bytes: kind at 0, id at 1, terminal at 9, sequence number at 10,
        // time at 18; the message takes the rest and may be empty.
        if (kind == 'M' && body.size() >= 1 + 8 + 1 + 8 + 8) {
            SpooledMessage m;
            m.id = GetU64(body, 1);
            m.terminal = uint8_t(body[9]);
            m.seq = GetU64(body, 10);
            m.time_ms = int64_t(GetU64(body, 18));
            m.bytes = body.substr(26);
            // Has to come before last_seq_ is indexed with it.
            if (m.terminal >= kTerminals) break;
            if (m.seq > last_seq_[m.terminal]) last_seq_[m.terminal] = m.seq;
            if (m.id >= next_id_) next_id_ = m.id + 1;
            // With the terminal digit in front, the form in which the driver offers data, so
            // OnTerminalMessage can recognise a repeated offer even after a restart.
            last_bytes_ = std::string(1, char('0' + m.terminal)) + m.bytes;
            pending_.push_back(std::move(m));
        } else if ((kind == 'S' || kind == 'D') && body.size() == 9) {
            uint64_t id = GetU64(body, 1);
            if (kind == 'S') {
                if (SpooledMessage* m = Find(id)) m->sent = true;
            } else {
                for (auto it = pending_.begin(); it != pending_.end(); ++it)
                    if (it->id == id) {
                        pending_.erase(it);
                        break;
                    }
            }
        } else if (kind == 'C' && body.size() == 1 + 8 + 8 * kTerminals) {
            // Carries the numbering over a compaction, so ids and sequence numbers go on instead
            // of starting again.
            next_id_ = GetU64(body, 1);
            for (int t = 0; t < kTerminals; t++) last_seq_[t] = GetU64(body, 9 + 8 * size_t(t));
        } else {
            break;
        }
        at += 8 + len;
    }
    if (at < all.size() && ftruncate(fd_, off_t(at)) != 0) {
        *why = Errno("cannot cut the torn end of", path_);
        return false;
    }
    size_ = int64_t(at);
    return true;
}

bool Spool::Append(const std::string& body, bool sync, std::string* why) {
    std::string rec = Framed(body);
    // Written at size_, which moves only on success, so a failed record is never counted and the
    // next one takes its place.
    if (pwrite(fd_, rec.data(), rec.size(), off_t(size_)) != ssize_t(rec.size()) ||
        (sync && fdatasync(fd_) != 0)) {
        // MarkSent and MarkDone pass null because they do not report a failure.
        if (why) *why = Errno("cannot write", path_);
        // Nothing half-written may stay as if complete.
        if (ftruncate(fd_, off_t(size_)) != 0) {
        }
        return false;
    }
    size_ += int64_t(rec.size());
    return true;
}

// The terminal must be below kTerminals, as it indexes last_seq_ unchecked; OnTerminalMessage sees
// to that.
bool Spool::Add(int terminal, const std::string& bytes, int64_t time_ms, std::string* why) {
    SpooledMessage m;
    m.id = next_id_;
    m.terminal = terminal;
    m.seq = last_seq_[terminal] + 1;
    m.time_ms = time_ms;
    m.bytes = bytes;
    std::string body = "M";
    AppendLe64(body, m.id);
    body += char(terminal);
    AppendLe64(body, m.seq);
    AppendLe64(body, uint64_t(time_ms));
    body += bytes;
    // Synced before anything in memory changes: true lets the driver's message be acknowledged,
    // and false leaves the id and the sequence number unused for the next try.
    if (!Append(body, true, why)) return false;
    next_id_++;
    last_seq_[terminal] = m.seq;
    last_bytes_ = std::string(1, char('0' + terminal)) + bytes;
    pending_.push_back(std::move(m));
    return true;
}

// Sets the flag in place and leaves the list's order and size alone, as Pump calls this while
// walking pending().
void Spool::MarkSent(uint64_t id) {
    SpooledMessage* m = Find(id);
    if (!m || m->sent) return;
    m->sent = true;
    // Not synced: a note lost in a power cut only leaves a duplicate unflagged
    // by us (it still carries its sequence number).
    std::string body = "S";
    AppendLe64(body, id);
    Append(body, false, nullptr);
}

void Spool::MarkDone(uint64_t id) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
        if (it->id == id) {
            pending_.erase(it);
            std::string body = "D";
            AppendLe64(body, id);
            // If this record is lost, the message is pending again after the next Open and goes
            // out once more.
            Append(body, false, nullptr);
            break;
        }
    std::string why;
    // Compact keeps no messages, so it may run only when none are pending; the size limit spares a
    // rewrite each time the list empties.
    if (pending_.empty() && size_ > kCompactAbove) Compact(&why);
}

// Rewrites the spool as one counters record: written beside, synced,
// renamed over, the directory synced.
bool Spool::Compact(std::string* why) {
    std::string body = "C";
    AppendLe64(body, next_id_);
    for (int t = 0; t < kTerminals; t++) AppendLe64(body, last_seq_[t]);
    std::string rec = Framed(body);
    std::string tmp = path_ + ".new";
    int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = Errno("cannot make", tmp);
        return false;
    }
    // The order matters: the contents are synced before the rename, so the spool's name never
    // points to a half-written file.
    if (!WriteAll(fd, rec) || fsync(fd) != 0 || rename(tmp.c_str(), path_.c_str()) != 0 || !SyncDir(dir_)) {
        *why = Errno("cannot rewrite", path_);
        close(fd);
        unlink(tmp.c_str());
        return false;
    }
    close(fd_);
    // The open descriptor follows the file through the rename, so it now stands for the spool
    // itself.
    fd_ = fd;
    size_ = int64_t(rec.size());
    return true;
}
