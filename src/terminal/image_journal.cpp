// The image records of a "C." reply on their way to the image file.
//
// The image says which records a terminal holds, so it may not get ahead of
// the status record (a driver stopped between the two would make the next
// update skip records the terminal never got), nor stay behind it (a record
// changed back later would never be sent). The records are therefore first
// kept in the terminal's journal file, then the status record holding the
// reply is written, then the image, and the journal is marked spent. At
// start-up a live journal whose reply the status record holds is carried
// into the image; any other belongs to a reply that was never recorded and
// is dropped.
//
// An image that cannot be written after its reply went out (a full disk)
// leaves the journal live, and the terminal's next "C." first writes it into
// the image; until that works the request gets the empty failure reply, so
// no newer reply can take the journal's place while the image is behind.
//
// The journal is rewritten in place, not created and removed for every
// reply: on this kind of file system that costs several times as much. It
// is written whole in one write and synced before the status record is
// written; its check sum tells a whole journal from one a power cut left
// half on disk, which is never live. Bytes after its stated length are left
// from older replies. The image is synced before the journal is marked
// spent, so a journal is only reused once its records are on disk.
//
// Layout: mark "ZIM1" live / "ZIM0" spent (4), whole length (4), CRC-32 of
// the bytes after it up to the whole length (4), status record (length 4 +
// bytes), image name (length 4 + bytes), record length (4), count (4), the
// record numbers (4 each), the records.
#include "status/status_file.h"
#include "terminal/firmware_private.h"
#include "terminal/object_file.h"
#include "terminal/terminal_state.h"
#include "util/checksum.h"
#include "util/files.h"
#include "util/little_endian.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <array>
#include <cstring>
#include <string>
#include <vector>

using namespace zarn::util;
using namespace zarn::status;

namespace zarn::terminal {

namespace {

struct PendingImage {
    std::string path;  // the image file, as the status record names it
    size_t len = 0;    // bytes per record
    std::vector<uint32_t> recs;
    std::string bytes;  // recs.size() records of len bytes, in that order
    bool recorded = false;  // the status record holding the reply is written
    int journal = -1;       // the terminal whose live journal holds the records
    FileHandle journal_file;  // open from its write to its spent mark, within the request
};
PendingImage Pending;

// The request being served and the status record as it stood before it:
// a reply that cannot be recorded safely is dropped, and the record then
// goes back to where the request began.
char Request = 0;
TipoFileStatusRec RecordBefore{};
bool Failed = false;  // the reply built is the request's failure reply


// The reply of a request that failed to be recorded: "D." tells the
// terminal that its records are not stored, "C." sends no lines.
void FailureReply() {
    if (Request == 'D') FirmReply("\x01");
    else if (Request == 'C') t[0] = 0;
}

constexpr char kLive[4] = {'Z', 'I', 'M', '1'};
constexpr char kSpent[4] = {'Z', 'I', 'M', '0'};
constexpr size_t kJournalMax = 1 << 20;  // far above any reply's records

void JournalName(int nterm, char* out, size_t size) { std::snprintf(out, size, "zarnimg%02d.tmp", nterm); }

// The next 4 bytes of in at at, when there are 4.
bool Get32(const std::string& in, size_t& at, uint32_t& v) {
    if (at > in.size() || in.size() - at < 4) return false;
    v = GetLe32(reinterpret_cast<const unsigned char*>(in.data() + at));
    at += 4;
    return true;
}

// What the journal is tagged with: the whole status record that holds its
// reply, as it goes to disk.
std::string ReplyTag(const TipoFileStatusRec& s) {
    unsigned char bytes[StatusRecSize];
    EncodeStatusRec(s, bytes);
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// Whether the record s is the one that holds the journal's reply: the tag
// itself, or the tag with only the number of the "C." requests that failed
// after it (each gets the empty failure reply and counts its number, the
// series left where it was).
bool HoldsReply(const TipoFileStatusRec& s, const std::string& tag) {
    if (tag == ReplyTag(s)) return true;
    if (tag.size() != StatusRecSize || s.bakt[0] != 0 || s.FirmFunz[0] != 'C') return false;
    TipoFileStatusRec r{};
    DecodeStatusRec(reinterpret_cast<const unsigned char*>(tag.data()), r);
    r.ProVUD = s.ProVUD;
    r.FirmFunz = s.FirmFunz;
    r.bakt = s.bakt;
    return ReplyTag(r) == ReplyTag(s);
}

// The journal's bytes, marked spent; the caller marks them live once written.
std::string Encode(const TipoFileStatusRec& s, const PendingImage& p) {
    std::string out(kSpent, sizeof kSpent);
    AppendLe32(out, 0);  // the whole length, set below
    AppendLe32(out, 0);  // the check sum, set below
    std::string tag = ReplyTag(s);
    AppendLe32(out, uint32_t(tag.size()));
    out += tag;
    AppendLe32(out, uint32_t(p.path.size()));
    out += p.path;
    AppendLe32(out, uint32_t(p.len));
    AppendLe32(out, uint32_t(p.recs.size()));
    for (uint32_t rec : p.recs) AppendLe32(out, rec);
    out += p.bytes;
    std::string total;
    AppendLe32(total, uint32_t(out.size()));
    out.replace(4, 4, total);
    std::string sum;
    AppendLe32(sum, Crc32(out.data() + 12, out.size() - 12));
    out.replace(8, 4, sum);
    return out;
}

// False when in does not begin with one whole live journal.
bool Decode(const std::string& in, std::string& tag, PendingImage& p) {
    size_t at = 4;
    uint32_t total = 0, sum = 0, n = 0, len = 0, count = 0;
    if (in.size() < 12 || std::memcmp(in.data(), kLive, sizeof kLive) != 0) return false;
    if (!Get32(in, at, total) || !Get32(in, at, sum) || total > in.size() || total < at) return false;
    const std::string body = in.substr(0, total);
    if (Crc32(body.data() + 12, body.size() - 12) != sum) return false;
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

// Terminal nterm's journal holding a reply, written whole, live, and on
// disk (a new journal with its name), left open in Pending for its spent
// mark; false (errno set) when it cannot be.
bool WriteJournal(const char* name, std::string bytes) {
    bool made = false;
    FileHandle f = OpenRegularFile(name, O_RDWR | O_NOFOLLOW);
    if (!f.is_open() && errno == ENOENT) {
        f = OpenRegularFile(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, nullptr, 0600);
        made = f.is_open();
    }
    if (!f.is_open()) return false;
    bytes.replace(0, sizeof kLive, kLive, sizeof kLive);
    if (!WriteFull(f.fd(), bytes.data(), bytes.size(), 0) || !DataSyncFile(f.fd()) || (made && !SyncDirOf(name)))
        return false;
    Pending.journal_file = std::move(f);
    return true;
}

void MarkSpent() {
    if (Pending.journal_file.is_open()) WriteFull(Pending.journal_file.fd(), kSpent, sizeof kSpent, 0);
}

// The journal's bytes; empty when there is none or it is not a plain file.
std::string ReadJournal(const char* name) {
    struct stat st;
    FileHandle f = OpenRegularFile(name, O_RDONLY | O_NOFOLLOW, &st);
    std::string bytes;
    if (f.is_open() && size_t(st.st_size) <= kJournalMax) {
        bytes.resize(size_t(st.st_size));
        long got = ReadFull(f.fd(), bytes.data(), bytes.size(), 0);
        bytes.resize(got < 0 ? 0 : size_t(got));
    }
    return bytes;
}

// Writes p's records into its image, on disk (the image made when
// missing, with its name); false (errno set) when it cannot. Records that
// follow each other on disk go in one write.
bool Apply(const PendingImage& p) {
    // The helpers fold a name in place: each use gets a fresh copy.
    std::string name = p.path;
    bool made = false;
    FileHandle f = OpenFileHandle(name.data(), OF_READWRITE_DENYWRITE);
    if (!f.is_open() && errno == ENOENT) {
        name = p.path;
        CreateFile(name.data());
        made = true;
        name = p.path;
        f = OpenFileHandle(name.data(), OF_READWRITE_DENYWRITE);
    }
    if (!f.is_open()) {
        name = p.path;
        f = OpenFileHandle(name.data(), OF_WRITE_DENYWRITE);
    }
    bool ok = f.is_open();
    for (size_t i = 0; ok && i < p.recs.size();) {
        size_t run = 1;
        while (i + run < p.recs.size() && p.recs[i + run] == p.recs[i + run - 1] + 1) ++run;
        ok = WriteFull(f.fd(), p.bytes.data() + i * p.len, run * p.len, uint64_t(p.recs[i] - 1) * p.len);
        i += run;
    }
    ok = ok && DataSyncFile(f.fd());
    if (ok && made) {
        name = p.path;
        ok = SyncDirOfNamed(name.data());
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
    // Still live when the reply is recorded and its image was not written:
    // the next start carries it in.
    Pending.journal = -1;
    Pending.journal_file.Close();
}

void FirmBeginReply(char request) {
    FirmDropImage();  // left by a reply whose record was never written
    Request = request;
    RecordBefore = FileStatusRec;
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
        FileStatusRec = RecordBefore;
        FileStatusRec.bakt[0] = 0;
        WriteStatusFile(nterm);
        return 1;
    }
    if (Pending.recs.empty()) {
        if (WriteStatusFile(nterm) == 0) return 0;
        FailureReply();
        FileStatusRec = RecordBefore;
        FileStatusRec.bakt[0] = 0;
        return 1;
    }
    char journal[32];
    JournalName(nterm, journal, sizeof journal);
    errno = 0;
    if (WriteJournal(journal, Encode(FileStatusRec, Pending))) Pending.journal = nterm;
    if (Pending.journal < 0) {
        // Without its journal the image could part from the record: the
        // reply goes out empty and the next request begins where this one
        // began.
        LogImageError(nterm, journal, "scrittura fallita");
        FirmDropImage();
        FileStatusRec = RecordBefore;
        FileStatusRec.bakt[0] = 0;
        FailureReply();
        WriteStatusFile(nterm);
        return 1;
    }
    int rc = WriteStatusFile(nterm);
    Pending.recorded = rc == 0;
    if (!Pending.recorded) {
        MarkSpent();  // the reply is not recorded: its records never count
        FirmDropImage();
        FailureReply();
        FileStatusRec = RecordBefore;
        FileStatusRec.bakt[0] = 0;
    }
    return rc;
}

void FirmApplyImage(int nterm) {
    if (!Pending.recorded) return;
    errno = 0;
    if (Apply(Pending)) {
        MarkSpent();
    } else {
        // The journal stays live: the next "C." or the next start writes it.
        LogImageError(nterm, Pending.path, "scrittura fallita");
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
        if (!Apply(p)) {
            LogImageError(nterm, p.path, "scrittura fallita");
            return false;
        }
        RemovePath(journal);  // its records are in the image; a removal lost only writes them again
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
        if (!StatPath(journal, &st)) continue;
        std::string tag;
        PendingImage p;
        bool whole = Decode(ReadJournal(journal), tag, p);
        // The record names the image the reply's records belong to.
        if (whole && ReadStatusFile(n) == 0 && HoldsReply(FileStatusRec, tag) &&
            p.path == FileStatusRec.ImgFnome.data()) {
            errno = 0;
            if (!Apply(p)) {
                LogImageError(n, p.path, "scrittura fallita");
                TerminalStateOf(n)->image_behind = true;
                continue;  // kept for the terminal's next "C." and the next start
            }
            FirmLog(2, LOG_WARNING, "### Carico Archivi:VUD N:%i FILE <%s>: %u record riportati nell'immagine ###", n,
                    p.path.c_str(), unsigned(p.recs.size()));
        }
        RemovePath(journal);
        removed = true;
    }
    if (removed) SyncDirOf(".");  // a removal lost would only be done again
}

}  // namespace zarn::terminal
