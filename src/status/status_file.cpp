// The terminal status file: byte layout of the record, creation and repair
// of the file, reading and writing one record, and the two clearing
// operations of the working record.
#include "status/status_file.h"

#include "config/config_reader.h"
#include "util/checksum.h"
#include "util/files.h"
#include "core/log_print.h"
#include "core/main_window.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

using namespace zarn::util;
using namespace zarn::config;
using namespace zarn::core;

namespace zarn::status {

TipoFileStatusRec FileStatusRec{};

// The in-memory fields lie in the file's order; the encoder below fixes the
// file offsets, and these checks keep the two tables in step.
static_assert(sizeof(TipoFileStatusRec::Funzione) == StatusOff::File - StatusOff::Funzione);
static_assert(sizeof(TipoFileStatusRec::File) == StatusOff::FileObj - StatusOff::File);
static_assert(sizeof(TipoFileStatusRec::FileObj) == StatusOff::FileOb3 - StatusOff::FileObj);
static_assert(sizeof(TipoFileStatusRec::FileOb3) == StatusOff::LenRec - StatusOff::FileOb3);
static_assert(sizeof(TipoFileStatusRec::LenRec) == StatusOff::NextRecAgg - StatusOff::LenRec);
static_assert(sizeof(TipoFileStatusRec::NextRecAgg) == StatusOff::ProVUD - StatusOff::NextRecAgg);
static_assert(sizeof(TipoFileStatusRec::ProVUD) == StatusOff::bakt - StatusOff::ProVUD);
static_assert(sizeof(TipoFileStatusRec::bakt) == StatusOff::ProFunz - StatusOff::bakt);
static_assert(sizeof(TipoFileStatusRec::ProFunz) == StatusOff::FirmFunz - StatusOff::ProFunz);
static_assert(sizeof(TipoFileStatusRec::FirmFunz) == StatusOff::PCFnome - StatusOff::FirmFunz);
static_assert(sizeof(TipoFileStatusRec::PCFnome) == StatusOff::PCFlen - StatusOff::PCFnome);
static_assert(sizeof(TipoFileStatusRec::PCFlen) == StatusOff::PCFrec - StatusOff::PCFlen);
static_assert(sizeof(TipoFileStatusRec::PCFrec) == StatusOff::ImgFnome - StatusOff::PCFrec);
static_assert(sizeof(TipoFileStatusRec::ImgFnome) == StatusOff::BufAgg - StatusOff::ImgFnome);
static_assert(sizeof(TipoFileStatusRec::BufAgg) == StatusOff::Decl - StatusOff::BufAgg);
static_assert(sizeof(TipoFileStatusRec::Decl) == StatusOff::AggFrst - StatusOff::Decl);
static_assert(sizeof(TipoFileStatusRec::AggFrst) == StatusOff::stato - StatusOff::AggFrst);
static_assert(StatusOff::stato + sizeof(TipoFileStatusRec::stato) == StatusRecSize);

namespace {

const char kStatusFile[] = "zarnsts.tmp";

template <size_t N>
void PutText(unsigned char* out, int off, const std::array<char, N>& text) {
    std::memcpy(out + off, text.data(), N);
}

template <size_t N>
void GetText(const unsigned char* in, int off, std::array<char, N>& text) {
    std::memcpy(text.data(), in + off, N);
    text[N - 1] = 0;
}

void Put16(unsigned char* out, int off, uint16_t v) {
    out[off] = uint8_t(v);
    out[off + 1] = uint8_t(v >> 8);
}

void Put32(unsigned char* out, int off, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[off + i] = uint8_t(v >> (8 * i));
}

uint16_t Get16(const unsigned char* in, int off) { return uint16_t(in[off] | (in[off + 1] << 8)); }

uint32_t Get32(const unsigned char* in, int off) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | in[off + i];
    return v;
}

bool ValidTerminal(int n) { return n >= 0 && n < StatusRecCount; }

// What is in the status file's place, never following a link.
enum class StatusKind { Missing, Regular, Link, Other, Unknown };

StatusKind KindOfStatus() {
    struct stat st;
    if (!LinkStatPath(kStatusFile, &st)) return errno == ENOENT ? StatusKind::Missing : StatusKind::Unknown;
    if (S_ISLNK(st.st_mode)) return StatusKind::Link;
    return S_ISREG(st.st_mode) ? StatusKind::Regular : StatusKind::Other;
}

// kStatusFile is already folded and has no DOS part to map: it is opened
// by itself, for reading and writing. O_NOFOLLOW: a link
// is never followed; only an ordinary file is kept (a FIFO cannot hang the
// open, OpenRegularFile opens non-blocking).
FileHandle OpenOwnStatus(int extra_flags, struct stat* st = nullptr) {
    return OpenRegularFile(kStatusFile, O_RDWR | O_NOFOLLOW | extra_flags, st);
}

int OpenStatus() {
    FileHandle f = OpenOwnStatus(0);
    if (!f.is_open()) LogNow(LOG_ERR, "File di stato %s: apertura fallita (%s)", kStatusFile, std::strerror(errno));
    return f.Release();
}

// A link or a special file in the status file's place is put aside: it is
// removed (the link itself, never its target) so that a new ordinary file
// can be made. True when the place is free.
bool RemoveOddStatus(StatusKind kind) {
    LogNow(LOG_ERR, "File di stato %s: %s, sostituito da un file nuovo", kStatusFile,
           kind == StatusKind::Link ? "collegamento simbolico" : "non e' un file regolare");
    if (RemovePath(kStatusFile) || (errno == EISDIR && RemoveDirPath(kStatusFile))) return true;
    LogNow(LOG_ERR, "File di stato %s: rimozione fallita (%s)", kStatusFile, std::strerror(errno));
    return false;
}

// Program files of every terminal of a group, as the start-up set them: a
// record made anew gets them, whatever the working record holds.
struct GroupFiles {
    bool set = false;
    std::array<char, 86> obj{};
    std::array<char, 86> ob3{};
};
std::array<GroupFiles, StatusRecCount> Groups;

// Copies of the working record after the two clearing operations, as a new
// file is filled, for records first..first+count-1; the working record
// itself is not touched.
std::vector<unsigned char> FreshRecords(int first, int count) {
    TipoFileStatusRec saved = FileStatusRec;
    BlankStatusRec();
    BlankStatusVud2();
    FileStatusRec.AggFrst = 0;
    const TipoFileStatusRec blank = FileStatusRec;
    std::vector<unsigned char> bytes(size_t(count) * StatusRecSize);
    for (int i = 0; i < count; ++i) {
        TipoFileStatusRec r = blank;
        const GroupFiles& g = Groups[size_t(first + i)];
        if (g.set) {
            r.FileObj = g.obj;
            r.FileOb3 = g.ob3;
        }
        EncodeStatusRec(r, &bytes[size_t(i) * StatusRecSize]);
    }
    FileStatusRec = saved;
    return bytes;
}

// ---- The record shadow ----
//
// A record is written in place with one pwrite, which a power cut may tear
// at a sector boundary. So the new record goes first, whole and synced,
// into the shadow file, marked live; then in place, synced; then the shadow
// is marked spent. At start-up a live shadow whose check sum holds is
// written into its record again: a record is always either the old or the
// new one. Layout: mark (4), record number (4, little-endian), CRC-32 of
// the number and the record (4), the record (1537).
const char kShadowFile[] = "zarnstsj.tmp";
constexpr char kShadowLive[4] = {'Z', 'S', 'T', '1'};
constexpr char kShadowSpent[4] = {'Z', 'S', 'T', '0'};
constexpr size_t kShadowSize = 12 + StatusRecSize;

FileHandle Shadow;
dev_t ShadowDev = 0;
ino_t ShadowIno = 0;

void PutLe32(unsigned char* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = uint8_t(v >> (8 * i));
}
uint32_t GetLe32(const unsigned char* in) {
    return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

uint32_t ShadowSum(const unsigned char* shadow) {
    return Crc32(shadow + 12, StatusRecSize, Crc32(shadow + 4, 4));
}

// The shadow open, made (and its directory synced) when missing; the name
// checked as the status file's is, so a clean-up job that removes it is
// noticed.
int ShadowFd() {
    struct stat st;
    if (Shadow.is_open() && LinkStatPath(kShadowFile, &st) && st.st_dev == ShadowDev && st.st_ino == ShadowIno)
        return Shadow.fd();
    Shadow.Close();
    bool made = false;
    FileHandle f = OpenRegularFile(kShadowFile, O_RDWR | O_NOFOLLOW, &st);
    if (!f.is_open() && errno == ENOENT) {
        f = OpenRegularFile(kShadowFile, O_RDWR | O_NOFOLLOW | O_CREAT | O_EXCL, &st, 0644);
        made = f.is_open();
    }
    if (!f.is_open() || (made && !SyncDirOf(kShadowFile))) return -1;
    ShadowDev = st.st_dev;
    ShadowIno = st.st_ino;
    Shadow = std::move(f);
    return Shadow.fd();
}

// Record n with bytes, durable in place by way of the shadow. False (errno
// set, *failed naming the file) when a write or sync fails; *in_place tells
// whether the record itself may have been touched.
bool DurableRecordWrite(int fd, int n, const unsigned char* bytes, const char** failed, bool* in_place) {
    *in_place = false;
    *failed = kShadowFile;
    int sh = ShadowFd();
    if (sh < 0) return false;
    unsigned char shadow[kShadowSize];
    std::memcpy(shadow, kShadowLive, 4);
    PutLe32(shadow + 4, uint32_t(n));
    std::memcpy(shadow + 12, bytes, StatusRecSize);
    PutLe32(shadow + 8, ShadowSum(shadow));
    if (!WriteFull(sh, shadow, sizeof shadow, 0) || !DataSyncFile(sh)) return false;
    *failed = kStatusFile;
    *in_place = true;
    if (!WriteFull(fd, bytes, StatusRecSize, uint64_t(n) * StatusRecSize) || !DataSyncFile(fd)) return false;
    int err = errno;
    WriteFull(sh, kShadowSpent, 4, 0);  // unsynced: a live shadow of a written record is only written again
    errno = err;
    return true;
}

// ---- Records in hand ----
//
// The last known bytes of all 80 records, from the reads and writes of the
// file: a status file deleted or replaced while the driver runs is made
// again from them, so no series in progress is lost. A record whose write
// failed and could not be put back is unsettled: it is read from here and
// put back before any other use of the file.
std::vector<unsigned char> InHand;
bool InHandValid = false;
std::array<bool, StatusRecCount> Unsettled{};

unsigned char* HandRec(int n) { return &InHand[size_t(n) * StatusRecSize]; }

// The status file open for a request. The descriptor of a whole file stays
// open between requests: one stat of the name then tells that it still
// names the same whole file, where an open, fstat and close would be
// needed for every read and write; inside a request that stat is made once. A file that is deleted, replaced or cut
// while kept is made again from the records in hand (logged); a file that
// is missing or odd before it was ever kept goes through ControlStatusFile,
// which recreates or repairs it and logs, and is then opened as usual.
// Give the descriptor back with DoneWithStatus.
FileHandle Kept;
dev_t KeptDev = 0;
ino_t KeptIno = 0;
dev_t KeptDirDev = 0;  // the working directory the kept file lies in
ino_t KeptDirIno = 0;

// Inside a request (BeginStatusRequest) the kept file is checked at its
// first use only; the record read then is what a write compares with.
bool InRequest = false;
bool CheckedInRequest = false;
int ReadInRequest = -1;

bool Whole(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_size >= StatusFileSize; }

void Forget() {
    CheckedInRequest = false;
    ReadInRequest = -1;
    Kept.Close();
    Shadow.Close();
    InHandValid = false;
    Unsettled.fill(false);
}

// All 80 records into a new file that then takes the status file's name:
// the name never names half a file. False (logged) when it cannot be made.
const char kRebuildFile[] = "zarnstsn.tmp";
bool MakeFromHand() {
    FileHandle f = OpenRegularFile(kRebuildFile, O_RDWR | O_NOFOLLOW | O_CREAT | O_TRUNC, nullptr,
                                   0644);
    const char* failed = kRebuildFile;
    bool ok = f.is_open() && WriteFull(f.fd(), InHand.data(), InHand.size(), 0) && DataSyncFile(f.fd());
    if (ok) {
        failed = kStatusFile;
        ok = RenamePath(kRebuildFile, kStatusFile) && SyncDirOf(kStatusFile);
    }
    if (!ok) {
        LogNow(LOG_ERR, "File di stato %s: scrittura fallita (%s)", failed, std::strerror(errno));
        int err = errno;
        RemovePath(kRebuildFile);
        errno = err;
    }
    return ok;
}

bool SameDir() {
    struct stat st;
    return StatPath(".", &st) && st.st_dev == KeptDirDev && st.st_ino == KeptDirIno;
}

int PutBackUnsettled(int fd);

int OpenCheckedStatus() {
    struct stat st;
    if (Kept.is_open() && InRequest && CheckedInRequest) return PutBackUnsettled(Kept.fd());
    if (Kept.is_open()) {
        // lstat: a link put in its place is not the kept file. The same file
        // by its name is the kept one whatever the working directory; only
        // when it is not does the directory tell a move from a replacement.
        bool named = LinkStatPath(kStatusFile, &st);
        if (named && st.st_dev == KeptDev && st.st_ino == KeptIno && Whole(st)) {
            CheckedInRequest = InRequest;
            return PutBackUnsettled(Kept.fd());
        }
        if (!SameDir()) {
            Forget();  // another working directory: nothing in hand belongs to it
        } else {
            Kept.Close();
            const bool same = named && st.st_dev == KeptDev && st.st_ino == KeptIno;
            if (named && !S_ISREG(st.st_mode)) {
                StatusKind kind = S_ISLNK(st.st_mode) ? StatusKind::Link : StatusKind::Other;
                if (!RemoveOddStatus(kind)) InHandValid = false;
            } else if (InHandValid) {
                LogNow(LOG_WARNING, "File di stato %s: %s mentre il driver lavora, ricreato dai record in memoria", kStatusFile,
                       !named ? "cancellato" : same ? "accorciato" : "sostituito");
            }
            if (InHandValid && !MakeFromHand()) InHandValid = false;
        }
    }
    FileHandle f = OpenOwnStatus(0, &st);
    if (!(f.is_open() && Whole(st))) {
        f.Close();
        InHandValid = false;
        ControlStatusFile();
        f = OpenOwnStatus(0, &st);
        if (!f.is_open()) {
            LogNow(LOG_ERR, "File di stato %s: apertura fallita (%s)", kStatusFile, std::strerror(errno));
            return -1;
        }
        if (!Whole(st)) return f.Release();  // used as it is, not kept
    }
    struct stat dir;
    if (!StatPath(".", &dir)) return f.Release();
    if (!InHandValid) {
        std::vector<unsigned char> all(static_cast<size_t>(StatusFileSize));
        if (ReadFull(f.fd(), all.data(), all.size(), 0) == StatusFileSize) {
            InHand = std::move(all);
            InHandValid = true;
            Unsettled.fill(false);
        }
    }
    KeptDev = st.st_dev;
    KeptIno = st.st_ino;
    KeptDirDev = dir.st_dev;
    KeptDirIno = dir.st_ino;
    Kept = std::move(f);
    CheckedInRequest = InRequest;
    return PutBackUnsettled(Kept.fd());
}

void DoneWithStatus(int fd) {
    if (fd != Kept.fd()) CloseFile(fd);
}

// Records whose write failed go back to their old bytes before the file is
// used again. The descriptor, or -1 while one still cannot be put back.
int PutBackUnsettled(int fd) {
    if (!InHandValid) return fd;
    for (int n = 0; n < StatusRecCount; ++n) {
        if (!Unsettled[size_t(n)]) continue;
        const char* failed = kStatusFile;
        bool in_place = false;
        if (!DurableRecordWrite(fd, n, HandRec(n), &failed, &in_place)) {
            LogNow(LOG_ERR, "File di stato %s: scrittura del record %d fallita (%s)", failed, n, std::strerror(errno));
            return fd;  // reads of it use the records in hand meanwhile
        }
        Unsettled[size_t(n)] = false;
    }
    return fd;
}

}  // namespace

void StatusFileName(char* out, unsigned size) {
    if (size == 0) return;
    std::snprintf(out, size, "%s", kStatusFile);
}

void EncodeStatusRec(const TipoFileStatusRec& r, unsigned char* out) {
    PutText(out, StatusOff::Funzione, r.Funzione);
    PutText(out, StatusOff::File, r.File);
    PutText(out, StatusOff::FileObj, r.FileObj);
    PutText(out, StatusOff::FileOb3, r.FileOb3);
    Put16(out, StatusOff::LenRec, uint16_t(r.LenRec));
    Put32(out, StatusOff::NextRecAgg, uint32_t(r.NextRecAgg));
    Put16(out, StatusOff::ProVUD, r.ProVUD);
    PutText(out, StatusOff::bakt, r.bakt);
    Put16(out, StatusOff::ProFunz, r.ProFunz);
    PutText(out, StatusOff::FirmFunz, r.FirmFunz);
    PutText(out, StatusOff::PCFnome, r.PCFnome);
    Put16(out, StatusOff::PCFlen, r.PCFlen);
    Put16(out, StatusOff::PCFrec, r.PCFrec);
    PutText(out, StatusOff::ImgFnome, r.ImgFnome);
    PutText(out, StatusOff::BufAgg, r.BufAgg);
    PutText(out, StatusOff::Decl, r.Decl);
    out[StatusOff::AggFrst] = uint8_t(r.AggFrst);
    out[StatusOff::stato] = uint8_t(r.stato);
}

void DecodeStatusRec(const unsigned char* in, TipoFileStatusRec& r) {
    GetText(in, StatusOff::Funzione, r.Funzione);
    GetText(in, StatusOff::File, r.File);
    GetText(in, StatusOff::FileObj, r.FileObj);
    GetText(in, StatusOff::FileOb3, r.FileOb3);
    r.LenRec = int16_t(Get16(in, StatusOff::LenRec));
    r.NextRecAgg = int32_t(Get32(in, StatusOff::NextRecAgg));
    r.ProVUD = Get16(in, StatusOff::ProVUD);
    GetText(in, StatusOff::bakt, r.bakt);
    r.ProFunz = Get16(in, StatusOff::ProFunz);
    // FirmFunz is a byte field; it is compared as a text, so it is kept terminated too.
    GetText(in, StatusOff::FirmFunz, r.FirmFunz);
    GetText(in, StatusOff::PCFnome, r.PCFnome);
    r.PCFlen = Get16(in, StatusOff::PCFlen);
    r.PCFrec = Get16(in, StatusOff::PCFrec);
    GetText(in, StatusOff::ImgFnome, r.ImgFnome);
    GetText(in, StatusOff::BufAgg, r.BufAgg);
    GetText(in, StatusOff::Decl, r.Decl);
    r.AggFrst = int8_t(in[StatusOff::AggFrst]);
    r.stato = int8_t(in[StatusOff::stato]);
}

int OpenStatusFile() { return OpenStatus(); }

void BeginStatusRequest() {
    InRequest = true;
    CheckedInRequest = false;
    ReadInRequest = -1;
}

void EndStatusRequest() {
    InRequest = false;
    CheckedInRequest = false;
    ReadInRequest = -1;
}

const char* StatusFileProblem() {
    switch (KindOfStatus()) {
        case StatusKind::Link: return "the status file zarnsts.tmp is a symbolic link";
        case StatusKind::Other: return "the status file zarnsts.tmp is not a regular file";
        default: return "";
    }
}

void ControlStatusFile() {
    StatusKind kind = KindOfStatus();
    if ((kind == StatusKind::Link || kind == StatusKind::Other) && RemoveOddStatus(kind)) kind = StatusKind::Missing;
    if (kind == StatusKind::Missing) {
        PrintVideo(6, "", LOG_NOTICE);
        // O_EXCL: made here, never through a link put in its place meanwhile.
        int fd = OpenOwnStatus(O_CREAT | O_EXCL).Release();
        if (fd < 0) {
            LogNow(LOG_ERR, "File di stato %s: creazione fallita (%s)", kStatusFile, std::strerror(errno));
            return;
        }
        std::vector<unsigned char> bytes = FreshRecords(0, StatusRecCount);
        // A new file: its bytes and its name on disk before any record is used.
        if (!WriteFull(fd, bytes.data(), bytes.size(), 0) || !DataSyncFile(fd) || !SyncDirOf(kStatusFile))
            LogNow(LOG_ERR, "File di stato %s: scrittura fallita (%s)", kStatusFile, std::strerror(errno));
        CloseFile(fd);
        return;
    }
    int fd = OpenStatus();
    if (fd < 0) return;
    long len = LenOfFile(fd);
    if (len >= 0 && len < StatusFileSize) {
        // Cut or damaged file: keep its whole records, make the rest anew.
        int whole = int(len / StatusRecSize);
        LogNow(LOG_ERR, "File di stato %s di lunghezza errata (%ld byte): record %d-%d ricreati", kStatusFile,
                  len, whole, StatusRecCount - 1);
        std::vector<unsigned char> bytes = FreshRecords(whole, StatusRecCount - whole);
        if (!WriteFull(fd, bytes.data(), bytes.size(), uint64_t(whole) * StatusRecSize) || !DataSyncFile(fd))
            LogNow(LOG_ERR, "File di stato %s: scrittura fallita (%s)", kStatusFile, std::strerror(errno));
    }
    CloseFile(fd);
}

int ReadStatusRecFd(int fd, int n) {
    if (!ValidTerminal(n)) {
        LogNow(LOG_ERR, "File di stato %s: record %d fuori dai limiti 0-%d", kStatusFile, n, StatusRecCount - 1);
        return 1;
    }
    unsigned char bytes[StatusRecSize];
    if (InHandValid && Unsettled[size_t(n)]) {
        // Its write failed and it could not be put back yet: the record as
        // it was, not the half written one on disk.
        DecodeStatusRec(HandRec(n), FileStatusRec);
        return 0;
    }
    long got = ReadFull(fd, bytes, sizeof bytes, uint64_t(n) * StatusRecSize);
    if (got != long(sizeof bytes)) {
        LogNow(LOG_ERR, "File di stato %s: lettura del record %d fallita", kStatusFile, n);
        return 1;
    }
    if (InHandValid && fd == Kept.fd()) {
        std::memcpy(HandRec(n), bytes, sizeof bytes);
        if (InRequest) ReadInRequest = n;
    }
    DecodeStatusRec(bytes, FileStatusRec);
    return 0;
}

int WriteStatusRecFd(int fd, int n) {
    if (!ValidTerminal(n)) {
        LogNow(LOG_ERR, "File di stato %s: record %d fuori dai limiti 0-%d", kStatusFile, n, StatusRecCount - 1);
        return 1;
    }
    unsigned char bytes[StatusRecSize];
    EncodeStatusRec(FileStatusRec, bytes);
    const bool kept = InHandValid && fd == Kept.fd();
    // The record as it stands: unchanged, nothing is written or synced.
    unsigned char old[StatusRecSize];
    bool had_old = false;
    if (kept && Unsettled[size_t(n)]) {
        std::memcpy(old, HandRec(n), sizeof old);
        had_old = true;
    } else if (kept && InRequest && ReadInRequest == n) {
        // Read from the file in this request: the bytes in hand are the
        // record on disk, and no one else writes it.
        std::memcpy(old, HandRec(n), sizeof old);
        had_old = true;
        if (std::memcmp(old, bytes, sizeof old) == 0) return 0;
    } else {
        had_old = ReadFull(fd, old, sizeof old, uint64_t(n) * StatusRecSize) == long(sizeof old);
        if (had_old && std::memcmp(old, bytes, sizeof old) == 0) {
            if (kept) std::memcpy(HandRec(n), bytes, sizeof bytes);
            return 0;
        }
    }
    const char* failed = kStatusFile;
    bool in_place = false;
    if (!DurableRecordWrite(fd, n, bytes, &failed, &in_place)) {
        int err = errno;
        LogNow(LOG_ERR, "File di stato %s: scrittura del record %d fallita (%s)", failed, n, std::strerror(err));
        // The old record back in place, by the same safe way; until that
        // works the record counts as the old one.
        if (in_place && had_old) {
            bool back_in_place = false;
            if (!DurableRecordWrite(fd, n, old, &failed, &back_in_place) && kept) Unsettled[size_t(n)] = true;
        }
        if (kept && had_old) std::memcpy(HandRec(n), old, sizeof old);
        errno = err;
        return 1;
    }
    if (kept) {
        std::memcpy(HandRec(n), bytes, sizeof bytes);
        Unsettled[size_t(n)] = false;
    }
    return 0;
}

int ReadStatusFile(int NumeroTerminale) {
    int fd = OpenCheckedStatus();
    if (fd < 0) return 1;
    int rc = ReadStatusRecFd(fd, NumeroTerminale);
    DoneWithStatus(fd);
    return rc;
}

int WriteStatusFile(int NumeroTerminale) {
    int fd = OpenCheckedStatus();
    if (fd < 0) return 1;
    int rc = WriteStatusRecFd(fd, NumeroTerminale);
    DoneWithStatus(fd);
    return rc;
}

void BlankStatusRec() {
    FileStatusRec.Funzione[0] = 0;
    FileStatusRec.File[0] = 0;
    FileStatusRec.LenRec = 0;
    FileStatusRec.NextRecAgg = 0;
}

void BlankStatusVud2() {
    FileStatusRec.ProVUD = 0xFFFF;
    FileStatusRec.ProFunz = 0;
    FileStatusRec.PCFlen = 0;
    FileStatusRec.PCFrec = 0;
    FileStatusRec.FirmFunz[0] = 0;
    FileStatusRec.PCFnome[0] = 0;
    FileStatusRec.ImgFnome[0] = 0;
    FileStatusRec.BufAgg[0] = 0;
    FileStatusRec.Decl[0] = 0;
}

int InitTermFile(int NT) {
    if (!ValidTerminal(NT)) {
        LogNow(LOG_ERR, "File di stato %s: record %d fuori dai limiti 0-%d", kStatusFile, NT, StatusRecCount - 1);
        return -1;
    }
    // The terminal's archive images: every "*.iNN" of the working directory.
    // Their removal is on disk before the record says the terminal starts
    // afresh: an image come back after a power cut would make the next
    // update skip records the terminal no longer has.
    char pattern[16];
    std::snprintf(pattern, sizeof pattern, "*%s%.2d", ".I", NT);
    std::vector<std::array<char, 151>> images;
    for (int found = FindFirst(pattern); found; found = FindNext()) images.push_back(FindFile_Name);
    bool removed = false;
    for (auto& image : images) removed |= DeleteFile(image.data()) == 0;
    if (removed && !SyncDirOf(".")) {
        LogNow(LOG_ERR, "File di stato %s: immagini %s non cancellate in modo durevole (%s)", kStatusFile, pattern,
               std::strerror(errno));
        return -1;
    }

    int fd = OpenCheckedStatus();
    if (fd < 0) return -1;
    if (ReadStatusRecFd(fd, NT) == 0) {
        BlankStatusRec();
        WriteStatusRecFd(fd, NT);
    }
    DoneWithStatus(fd);
    return 0;
}

void NoteProgramFiles(int NT, const char* obj, const char* ob3) {
    if (!ValidTerminal(NT)) return;
    GroupFiles& g = Groups[size_t(NT)];
    g.set = true;
    std::snprintf(g.obj.data(), g.obj.size(), "%s", obj);
    std::snprintf(g.ob3.data(), g.ob3.size(), "%s", ob3);
}

void CloseStatusFile() {
    Forget();
    Groups.fill(GroupFiles{});
}

int RecoverStatusRecord() {
    unsigned char shadow[kShadowSize];
    FileHandle sh = OpenRegularFile(kShadowFile, O_RDWR | O_NOFOLLOW);
    if (!sh.is_open()) return 0;
    if (ReadFull(sh.fd(), shadow, sizeof shadow, 0) != long(sizeof shadow)) return 0;
    if (std::memcmp(shadow, kShadowLive, 4) != 0 || GetLe32(shadow + 8) != ShadowSum(shadow)) return 0;
    const int n = int(GetLe32(shadow + 4));
    if (!ValidTerminal(n)) return 0;
    FileHandle f = OpenOwnStatus(0);
    bool ok = f.is_open() && WriteFull(f.fd(), shadow + 12, StatusRecSize, uint64_t(n) * StatusRecSize) &&
              DataSyncFile(f.fd());
    if (!ok) {
        LogNow(LOG_ERR, "File di stato %s: ripristino del record %d fallito (%s)", kStatusFile, n, std::strerror(errno));
        return 1;
    }
    WriteFull(sh.fd(), kShadowSpent, 4, 0);
    LogNow(LOG_WARNING, "File di stato %s: record %d ripristinato da %s dopo un'interruzione", kStatusFile, n, kShadowFile);
    return 0;
}

int StartStatusFile() {
    Forget();
    Groups.fill(GroupFiles{});  // the start-up notes them again
    ControlStatusFile();
    if (RecoverStatusRecord() != 0) return 1;
    struct stat st;
    FileHandle f = OpenOwnStatus(0, &st);
    if (!f.is_open() || !Whole(st)) {
        LogNow(LOG_ERR, "File di stato %s: non creato o incompleto (%s), avvio interrotto", kStatusFile,
               f.is_open() ? "lunghezza errata" : std::strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace zarn::status
