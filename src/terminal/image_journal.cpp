// The image records of a "C." reply on their way to the image file.
//
// The image says which records a terminal holds, so it may not get ahead of
// the status record (a driver stopped between the two would make the next
// update skip records the terminal never got), nor stay behind it (a record
// changed back later would never be sent). The records are therefore first
// kept in a journal file of the terminal, then the status record holding the
// reply is written, then the image, and the journal is removed. At start-up
// a journal whose reply the status record holds is carried into the image;
// any other journal belongs to a reply that was never recorded and is dropped.
#include "config/status_file.h"
#include "terminal/firmware.h"
#include "terminal/object_file.h"
#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct PendingImage {
    std::string path;  // the image file, as the status record names it
    size_t len = 0;    // bytes per record
    std::vector<uint32_t> recs;
    std::string bytes;  // recs.size() records of len bytes, in that order
    bool recorded = false;   // the status record holding the reply is written
    bool journaled = false;  // and the journal file holds the records
};
PendingImage Pending;

constexpr char kMagic[4] = {'Z', 'I', 'M', '1'};
constexpr char kEnd[4] = {'Z', 'E', 'N', 'D'};
constexpr size_t kJournalMax = 1 << 20;  // far above any reply's records

void JournalName(int nterm, char* out, size_t size) { std::snprintf(out, size, "zarnimg%02d.tmp", nterm); }

void Put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xFF);
}

bool Get32(const std::string& in, size_t& at, uint32_t& v) {
    if (at > in.size() || in.size() - at < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(in[at + i])) << (8 * i);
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

std::string Encode(const TipoFileStatusRec& s, const PendingImage& p) {
    std::string out(kMagic, sizeof kMagic);
    std::string tag = ReplyTag(s);
    Put32(out, uint32_t(tag.size()));
    out += tag;
    Put32(out, uint32_t(p.path.size()));
    out += p.path;
    Put32(out, uint32_t(p.len));
    Put32(out, uint32_t(p.recs.size()));
    for (uint32_t rec : p.recs) Put32(out, rec);
    out += p.bytes;
    out.append(kEnd, sizeof kEnd);
    return out;
}

// False when in is not one whole journal.
bool Decode(const std::string& in, std::string& tag, PendingImage& p) {
    size_t at = sizeof kMagic;
    uint32_t n = 0, len = 0, count = 0;
    if (in.size() < at + sizeof kEnd || std::memcmp(in.data(), kMagic, sizeof kMagic) != 0) return false;
    if (std::memcmp(in.data() + in.size() - sizeof kEnd, kEnd, sizeof kEnd) != 0) return false;
    const size_t body_end = in.size() - sizeof kEnd;
    if (!Get32(in, at, n) || n > body_end - at) return false;
    tag.assign(in, at, n);
    at += n;
    if (!Get32(in, at, n) || n > body_end - at || n == 0) return false;
    p.path.assign(in, at, n);
    at += n;
    if (!Get32(in, at, len) || !Get32(in, at, count) || len == 0 || len >= size_t(FirmBufSize)) return false;
    if (uint64_t(count) * (4 + len) != body_end - at) return false;
    p.len = len;
    p.recs.resize(count);
    for (uint32_t& rec : p.recs)
        if (!Get32(in, at, rec) || rec == 0) return false;
    p.bytes.assign(in, at, size_t(count) * len);
    return true;
}

bool WriteJournal(const char* name, const std::string& bytes) {
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = FirmWriteAt(fd, bytes.data(), bytes.size(), 0);
    return close(fd) == 0 && ok;
}

// The journal's bytes; empty when there is none or it is not a plain file.
std::string ReadJournal(const char* name) {
    int fd = open(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return {};
    struct stat st;
    std::string bytes;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= kJournalMax) {
        bytes.resize(size_t(st.st_size));
        long got = FirmReadAt(fd, bytes.data(), bytes.size(), 0);
        bytes.resize(got < 0 ? 0 : size_t(got));
    }
    close(fd);
    return bytes;
}

// Writes p's records into its image; false (errno set) when it cannot.
bool Apply(PendingImage& p) {
    int fd = OpenFile(p.path.data(), OF_READWRITE_DENYWRITE);
    if (fd < 0) fd = OpenFile(p.path.data(), OF_WRITE_DENYWRITE);
    bool ok = fd >= 0;
    for (size_t i = 0; ok && i < p.recs.size(); ++i)
        ok = FirmWriteAt(fd, p.bytes.data() + i * p.len, p.len, uint64_t(p.recs[i] - 1) * p.len);
    int err = errno;
    CloseFile(fd);
    errno = err;
    return ok;
}

void LogImageError(int nterm, const std::string& path, const char* what) {
    int err = errno;
    FirmLog(0, "### ERRORE Carico Archivi:VUD N:%i FILE <%s>: %s (%s) ###", nterm, path.c_str(), what,
            err ? std::strerror(err) : "-");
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
    Pending.recorded = Pending.journaled = false;
}

int FirmStoreReply(int nterm) {
    if (Pending.recs.empty()) return WriteStatusFile(nterm);
    char journal[32];
    JournalName(nterm, journal, sizeof journal);
    errno = 0;
    Pending.journaled = WriteJournal(journal, Encode(FileStatusRec, Pending));
    if (!Pending.journaled) {
        // The image is still written after the record; only a stop right
        // between the two is not covered.
        LogImageError(nterm, journal, "scrittura fallita");
        unlink(journal);
    }
    int rc = WriteStatusFile(nterm);
    Pending.recorded = rc == 0;
    if (!Pending.recorded) {
        if (Pending.journaled) unlink(journal);  // the reply is not recorded: its records never count
        FirmDropImage();
    }
    return rc;
}

void FirmApplyImage(int nterm) {
    if (!Pending.recorded) return;
    errno = 0;
    if (!Apply(Pending)) {
        LogImageError(nterm, Pending.path, "scrittura fallita");  // a journal stays for the next start
    } else if (Pending.journaled) {
        char journal[32];
        JournalName(nterm, journal, sizeof journal);
        unlink(journal);
    }
    FirmDropImage();
}

void FirmRecoverImages() {
    for (int n = 0; n < MaxTerminals; ++n) {
        char journal[32];
        JournalName(n, journal, sizeof journal);
        if (access(journal, F_OK) != 0) continue;
        std::string tag;
        PendingImage p;
        bool whole = Decode(ReadJournal(journal), tag, p);
        // The record names the image the reply's records belong to.
        if (whole && ReadStatusFile(n) == 0 && tag == ReplyTag(FileStatusRec) &&
            p.path == FileStatusRec.ImgFnome.data()) {
            errno = 0;
            if (!Apply(p)) {
                LogImageError(n, p.path, "scrittura fallita");
                continue;  // kept for the next start
            }
            FirmLog(2, "### Carico Archivi:VUD N:%i FILE <%s>: %u record riportati nell'immagine ###", n,
                    p.path.c_str(), unsigned(p.recs.size()));
        }
        unlink(journal);
    }
}
