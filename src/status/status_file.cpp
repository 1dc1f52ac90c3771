// The terminal status file: byte layout of the record, creation and repair
// of the file, reading and writing one record, and the two clearing
// operations of the working record.
#include "status/status_file.h"

#include "config/config_reader.h"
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
// by itself, with the sharing of OF_READWRITE_DENYWRITE. O_NOFOLLOW: a link
// is never followed; only an ordinary file is kept (a FIFO cannot hang the
// open, OpenRegularFile opens non-blocking).
FileHandle OpenOwnStatus(int extra_flags, struct stat* st = nullptr) {
    return OpenRegularFile(kStatusFile, O_RDWR | O_NOFOLLOW | extra_flags, FileLock::Shared, st);
}

int OpenStatus() {
    FileHandle f = OpenOwnStatus(0);
    if (!f.is_open()) LogNow("File di stato %s: apertura fallita (%s)", kStatusFile, std::strerror(errno));
    return f.Release();
}

// A link or a special file in the status file's place is put aside: it is
// removed (the link itself, never its target) so that a new ordinary file
// can be made. True when the place is free.
bool RemoveOddStatus(StatusKind kind) {
    LogNow("File di stato %s: %s, sostituito da un file nuovo", kStatusFile,
           kind == StatusKind::Link ? "collegamento simbolico" : "non e' un file regolare");
    if (RemovePath(kStatusFile) || (errno == EISDIR && RemoveDirPath(kStatusFile))) return true;
    LogNow("File di stato %s: rimozione fallita (%s)", kStatusFile, std::strerror(errno));
    return false;
}

// The status file open for a request. The descriptor of a whole file stays
// open between requests: one stat of the name then tells that it still
// names the same whole file, where an open, fstat, flock and close would be
// needed for every read and write. A file that is missing, cut, replaced or
// not an ordinary file goes through ControlStatusFile, which recreates or
// repairs it and logs, and is then opened as usual. Give the descriptor back
// with DoneWithStatus.
FileHandle Kept;
dev_t KeptDev = 0;
ino_t KeptIno = 0;

bool Whole(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_size >= StatusFileSize; }

int OpenCheckedStatus() {
    struct stat st;
    if (Kept.is_open()) {
        // lstat: a link put in its place is not the kept file.
        if (LinkStatPath(kStatusFile, &st) && st.st_dev == KeptDev && st.st_ino == KeptIno && Whole(st))
            return Kept.fd();
        Kept.Close();
    }
    FileHandle f = OpenOwnStatus(0, &st);
    if (f.is_open() && Whole(st)) {
        KeptDev = st.st_dev;
        KeptIno = st.st_ino;
        Kept = std::move(f);
        return Kept.fd();
    }
    f.Close();
    ControlStatusFile();
    return OpenStatus();
}

void DoneWithStatus(int fd) {
    if (fd != Kept.fd()) CloseFile(fd);
}

// Copies of the working record after the two clearing operations, as a new
// file is filled; the working record itself is not touched.
std::vector<unsigned char> FreshRecords(int count) {
    TipoFileStatusRec saved = FileStatusRec;
    BlankStatusRec();
    BlankStatusVud2();
    FileStatusRec.AggFrst = 0;
    std::vector<unsigned char> bytes(size_t(count) * StatusRecSize);
    for (int i = 0; i < count; ++i) EncodeStatusRec(FileStatusRec, &bytes[size_t(i) * StatusRecSize]);
    FileStatusRec = saved;
    return bytes;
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
        PrintVideo(6, "");
        // O_EXCL: made here, never through a link put in its place meanwhile.
        int fd = OpenOwnStatus(O_CREAT | O_EXCL).Release();
        if (fd < 0) {
            LogNow("File di stato %s: creazione fallita (%s)", kStatusFile, std::strerror(errno));
            return;
        }
        std::vector<unsigned char> bytes = FreshRecords(StatusRecCount);
        if (!WriteFull(fd, bytes.data(), bytes.size(), 0))
            LogNow("File di stato %s: scrittura fallita (%s)", kStatusFile, std::strerror(errno));
        CloseFile(fd);
        return;
    }
    int fd = OpenStatus();
    if (fd < 0) return;
    long len = LenOfFile(fd);
    if (len >= 0 && len < StatusFileSize) {
        // Cut or damaged file: keep its whole records, make the rest anew.
        int whole = int(len / StatusRecSize);
        LogNow("File di stato %s di lunghezza errata (%ld byte): record %d-%d ricreati", kStatusFile,
                  len, whole, StatusRecCount - 1);
        std::vector<unsigned char> bytes = FreshRecords(StatusRecCount - whole);
        if (!WriteFull(fd, bytes.data(), bytes.size(), uint64_t(whole) * StatusRecSize))
            LogNow("File di stato %s: scrittura fallita (%s)", kStatusFile, std::strerror(errno));
    }
    CloseFile(fd);
}

int ReadStatusRecFd(int fd, int n) {
    if (!ValidTerminal(n)) {
        LogNow("File di stato %s: record %d fuori dai limiti 0-%d", kStatusFile, n, StatusRecCount - 1);
        return 1;
    }
    unsigned char bytes[StatusRecSize];
    long got = ReadFull(fd, bytes, sizeof bytes, uint64_t(n) * StatusRecSize);
    if (got != long(sizeof bytes)) {
        LogNow("File di stato %s: lettura del record %d fallita", kStatusFile, n);
        return 1;
    }
    DecodeStatusRec(bytes, FileStatusRec);
    return 0;
}

int WriteStatusRecFd(int fd, int n) {
    if (!ValidTerminal(n)) {
        LogNow("File di stato %s: record %d fuori dai limiti 0-%d", kStatusFile, n, StatusRecCount - 1);
        return 1;
    }
    unsigned char bytes[StatusRecSize];
    EncodeStatusRec(FileStatusRec, bytes);
    // The whole record in one positioned write: a crash never leaves half of it.
    if (!WriteFull(fd, bytes, sizeof bytes, uint64_t(n) * StatusRecSize)) {
        LogNow("File di stato %s: scrittura del record %d fallita (%s)", kStatusFile, n,
                  std::strerror(errno));
        return 1;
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

void InitTermFile(int NT) {
    if (!ValidTerminal(NT)) {
        LogNow("File di stato %s: record %d fuori dai limiti 0-%d", kStatusFile, NT, StatusRecCount - 1);
        return;
    }
    // The terminal's archive images: every "*.iNN" of the working directory.
    char pattern[16];
    std::snprintf(pattern, sizeof pattern, "*%s%.2d", ".I", NT);
    std::vector<std::array<char, 151>> images;
    for (int found = FindFirst(pattern); found; found = FindNext()) images.push_back(FindFile_Name);
    for (auto& image : images) DeleteFile(image.data());

    int fd = OpenCheckedStatus();
    if (fd < 0) return;
    if (ReadStatusRecFd(fd, NT) == 0) {
        BlankStatusRec();
        WriteStatusRecFd(fd, NT);
    }
    DoneWithStatus(fd);
}
