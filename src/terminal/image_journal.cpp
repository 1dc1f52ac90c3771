// The image records of a "C." reply on their way to the image file.
//
// The image says which records a terminal holds, so it may not get ahead of
// the status record (a driver stopped between the two would make the next
// update skip records the terminal never got), nor stay behind it (a record
// changed back later would never be sent). The records therefore go into
// the request's entry of the write-ahead log together with the status
// record holding the reply: one sync makes both durable, the reply goes
// out, and the records are then written into the image without a sync. A
// start that finds the entry applies it again.
//
// An image that cannot be written after its reply went out (a full disk)
// leaves its records with the log, which holds back every checkpoint until
// they are in; the terminal's next "C." first writes them into the image,
// and until that works the request gets the empty failure reply, so no
// newer reply can pass the image while it is behind.
//
// Before the log each reply's records went first into a journal file of
// the terminal, "zarnimgNN.tmp": an upgraded site's live journal whose
// reply the status record holds is carried into the image once at
// start-up, and every journal is removed. Its layout: mark "ZIM1" live /
// "ZIM0" spent (4), whole length (4), CRC-32 of the bytes after it up to
// the whole length (4), status record (length 4 + bytes), image name
// (length 4 + bytes), record length (4), count (4), the record numbers (4
// each), the records.
#include "status/status_file.h"
#include "terminal/firmware_private.h"
#include "terminal/object_file.h"
#include "terminal/terminal_state.h"
#include "util/checksum.h"
#include "util/files.h"
#include "util/little_endian.h"
#include "util/write_ahead_log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <array>
#include <cstring>
#include <string>
#include <vector>


namespace zarn::terminal {

namespace {

struct PendingImage {
    std::string path;  // the image file, as the status record names it
    size_t len = 0;    // bytes per record
    std::vector<uint32_t> recs;
    std::string bytes;  // recs.size() records of len bytes, in that order
    bool recorded = false;  // the status record holding the reply is written
};
PendingImage Pending;

// The request being served and the status record as it stood before it:
// a reply that cannot be recorded safely is dropped, and the record then
// goes back to where the request began.
char Request = 0;
status::TipoFileStatusRec RecordBefore{};
bool Failed = false;  // the reply built is the request's failure reply


// The reply of a request that failed to be recorded: "D." tells the
// terminal that its records are not stored, "C." sends no lines.
void FailureReply() {
    if (Request == 'D') FirmReply("\x01");
    else if (Request == 'C') t[0] = 0;
}

constexpr char kLive[4] = {'Z', 'I', 'M', '1'};
constexpr size_t kJournalMax = 1 << 20;  // far above any reply's records

void JournalName(int nterm, char* out, size_t size) { std::snprintf(out, size, "zarnimg%02d.tmp", nterm); }

// The next 4 bytes of in at at, when there are 4.
bool Get32(const std::string& in, size_t& at, uint32_t& v) {
    if (at > in.size() || in.size() - at < 4) return false;
    v = util::GetLe32(reinterpret_cast<const unsigned char*>(in.data() + at));
    at += 4;
    return true;
}

// What the journal is tagged with: the whole status record that holds its
// reply, as it goes to disk.
std::string ReplyTag(const status::TipoFileStatusRec& s) {
    unsigned char bytes[status::StatusRecSize];
    status::EncodeStatusRec(s, bytes);
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// Whether the record s is the one that holds the journal's reply: the tag
// itself, or the tag with only the number of the "C." requests that failed
// after it (each gets the empty failure reply and counts its number, the
// series left where it was).
bool HoldsReply(const status::TipoFileStatusRec& s, const std::string& tag) {
    if (tag == ReplyTag(s)) return true;
    if (tag.size() != status::StatusRecSize || s.bakt[0] != 0 || s.FirmFunz[0] != 'C') return false;
    status::TipoFileStatusRec r{};
    status::DecodeStatusRec(reinterpret_cast<const unsigned char*>(tag.data()), r);
    r.ProVUD = s.ProVUD;
    r.FirmFunz = s.FirmFunz;
    r.bakt = s.bakt;
    return ReplyTag(r) == ReplyTag(s);
}

// False when in does not begin with one whole live journal.
bool Decode(const std::string& in, std::string& tag, PendingImage& p) {
    size_t at = 4;
    uint32_t total = 0, sum = 0, n = 0, len = 0, count = 0;
    if (in.size() < 12 || std::memcmp(in.data(), kLive, sizeof kLive) != 0) return false;
    if (!Get32(in, at, total) || !Get32(in, at, sum) || total > in.size() || total < at) return false;
    const std::string body = in.substr(0, total);
    if (util::Crc32(body.data() + 12, body.size() - 12) != sum) return false;
    if (!Get32(body, at, n) || n > body.size() - at) return false;
    tag.assign(body, at, n);
    at += n;
    if (!Get32(body, at, n) || n > body.size() - at || n == 0) return false;
    p.path.assign(body, at, n);
    at += n;
    if (!Get32(body, at, len) || !Get32(body, at, count) || len == 0 || len >= size_t(FirmBufSize)) return false;
    if (uint64_t(count) * (4 + len) != body.size() - at) return false;
    p.len = len;
    p.recs.resize(count);
    for (uint32_t& rec : p.recs)
        if (!Get32(body, at, rec) || rec == 0) return false;
    p.bytes.assign(body, at, size_t(count) * len);
    return true;
}

// The journal's bytes; empty when there is none or it is not a plain file.
std::string ReadJournal(const char* name) {
    struct stat st;
    util::FileHandle f = util::OpenRegularFile(name, O_RDONLY | O_NOFOLLOW, &st);
    std::string bytes;
    if (f.is_open() && size_t(st.st_size) <= kJournalMax) {
        bytes.resize(size_t(st.st_size));
        long got = util::ReadFull(f.fd(), bytes.data(), bytes.size(), 0);
        bytes.resize(got < 0 ? 0 : size_t(got));
    }
    return bytes;
}

// Calls put(position, bytes, count) for each run of p's records that follow
// each other in the image: one write a run.
template <typename Put>
bool ForEachRun(const PendingImage& p, Put put) {
    for (size_t i = 0; i < p.recs.size();) {
        size_t run = 1;
        while (i + run < p.recs.size() && p.recs[i + run] == p.recs[i + run - 1] + 1) ++run;
        if (!put(uint64_t(p.recs[i] - 1) * p.len, p.bytes.data() + i * p.len, run * p.len)) return false;
        i += run;
    }
    return true;
}

// Writes p's records into its image (the image made when missing); false
// (errno set) when it cannot. With sync (an old journal's records, which
// no log entry holds), on disk, with a new image's name.
bool Apply(const PendingImage& p, bool sync) {
    // The helpers fold a name in place: each use gets a fresh copy.
    std::string name = p.path;
    bool made = false;
    util::FileHandle f = util::OpenFileHandle(name.data(), util::OF_READWRITE_DENYWRITE);
    if (!f.is_open() && errno == ENOENT) {
        name = p.path;
        util::CreateFile(name.data());
        made = true;
        name = p.path;
        f = util::OpenFileHandle(name.data(), util::OF_READWRITE_DENYWRITE);
    }
    if (!f.is_open()) {
        name = p.path;
        f = util::OpenFileHandle(name.data(), util::OF_WRITE_DENYWRITE);
    }
    bool ok = f.is_open() && ForEachRun(p, [&](uint64_t pos, const char* bytes, size_t n) {
                  return util::WriteFull(f.fd(), bytes, n, pos);
              });
    if (!sync) return ok;
    ok = ok && util::DataSyncFile(f.fd());
    if (ok && made) {
        name = p.path;
        ok = util::SyncDirOfNamed(name.data());
    }
    return ok;  // closing keeps errno
}

void LogImageError(int nterm, const std::string& path, const char* what) {
    FirmLoadError(nterm, what, path.c_str(), errno);
}

}  // namespace

void FirmKeepImageRecord(const char* image, size_t len, uint32_t rec, const char* bytes) {
    if (Pending.recs.empty()) {
        Pending.path = image;
        Pending.len = len;
    }
    Pending.recs.push_back(rec);
    Pending.bytes.append(bytes, len);
}

void FirmDropImage() {
    Pending.recs.clear();
    Pending.bytes.clear();
    Pending.recorded = false;
}

void FirmBeginReply(char request) {
    FirmDropImage();  // left by a reply whose record was never written
    Request = request;
    RecordBefore = status::FileStatusRec;
    Failed = false;
}

void FirmFail(const char* reply) {
    FirmReply(reply);
    Failed = true;
}

int FirmStoreReply(int nterm) {
    if (Failed) {
        // Nothing of the failed request counts: the record as it was.
        FirmDropImage();
        status::FileStatusRec = RecordBefore;
        status::FileStatusRec.bakt[0] = 0;
        status::WriteStatusFile(nterm);
        return 1;
    }
    if (Pending.recs.empty()) {
        if (status::WriteStatusFile(nterm) == 0) return 0;
        FailureReply();
        status::FileStatusRec = RecordBefore;
        status::FileStatusRec.bakt[0] = 0;
        return 1;
    }
    // The records join the request's entry of the log, which the status
    // record's write makes durable with them.
    std::string image = Pending.path;
    const std::string mapped = util::MappedName(image.data());
    ForEachRun(Pending, [&](uint64_t pos, const char* bytes, size_t n) {
        util::LogWrite(mapped.c_str(), util::FileScope::Anywhere, pos, bytes, n);
        return true;
    });
    int rc = status::WriteStatusFile(nterm);
    // The record unchanged (nothing to write): the entry still goes in.
    if (rc == 0 && !util::CommitLogEntry()) {
        LogImageError(nterm, util::kLogFile, "scrittura fallita");
        rc = 1;
    }
    Pending.recorded = rc == 0;
    if (!Pending.recorded) {
        util::DropLogEntry();  // the reply is not recorded: its records never count
        FirmDropImage();
        FailureReply();
        status::FileStatusRec = RecordBefore;
        status::FileStatusRec.bakt[0] = 0;
    }
    return rc;
}

void FirmApplyImage(int nterm) {
    if (!Pending.recorded) return;
    errno = 0;
    if (!Apply(Pending, false)) {
        // The log keeps the records (and holds back its checkpoints) until
        // they are in: the next "C." or the next start writes them.
        LogImageError(nterm, Pending.path, "scrittura fallita");
        std::string image = Pending.path;
        const std::string mapped = util::MappedName(image.data());
        ForEachRun(Pending, [&](uint64_t pos, const char* bytes, size_t n) {
            util::LogStillToWrite(mapped.c_str(), util::FileScope::Anywhere, pos, bytes, n);
            return true;
        });
        if (TerminalState* t = TerminalStateOf(nterm)) t->image_behind = true;
    }
    FirmDropImage();
}

bool FirmCatchUpImage(int nterm) {
    TerminalState* terminal = TerminalStateOf(nterm);
    if (!terminal || !terminal->image_behind) return true;
    char journal[32];
    JournalName(nterm, journal, sizeof journal);
    std::string tag;
    PendingImage p;
    if (Decode(ReadJournal(journal), tag, p)) {
        errno = 0;
        if (!Apply(p, true)) {
            LogImageError(nterm, p.path, "scrittura fallita");
            return false;
        }
        util::RemovePath(journal);  // its records are in the image; a removal lost only writes them again
    }
    errno = 0;
    if (!util::RetryDeferredWrites()) {
        LogImageError(nterm, status::FileStatusRec.ImgFnome.data(), "scrittura fallita");
        return false;
    }
    terminal->image_behind = false;
    return true;
}

void FirmRecoverImages() {
    bool removed = false;
    for (int n = 0; n < MaxTerminals; ++n) {
        char journal[32];
        JournalName(n, journal, sizeof journal);
        struct stat st;
        if (!util::StatPath(journal, &st)) continue;
        std::string tag;
        PendingImage p;
        bool whole = Decode(ReadJournal(journal), tag, p);
        // The record names the image the reply's records belong to.
        if (whole && status::ReadStatusFile(n) == 0 && HoldsReply(status::FileStatusRec, tag) &&
            p.path == status::FileStatusRec.ImgFnome.data()) {
            errno = 0;
            if (!Apply(p, true)) {
                LogImageError(n, p.path, "scrittura fallita");
                TerminalStateOf(n)->image_behind = true;
                continue;  // kept for the terminal's next "C." and the next start
            }
            FirmLog(2, LOG_WARNING, "### Carico Archivi:VUD N:%i FILE <%s>: %u record riportati nell'immagine ###", n,
                    p.path.c_str(), unsigned(p.recs.size()));
        }
        util::RemovePath(journal);
        removed = true;
    }
    if (removed) util::SyncDirOf(".");  // a removal lost would only be done again
}

}  // namespace zarn::terminal
