// Making and repairing the status file: a new file of 80 cleared records, a
// cut file completed, a link or special file in its place put aside, and a
// file deleted, replaced or cut while the driver runs made again from the
// records in hand.
#include "status/status_private.h"

#include "core/log_print.h"
#include "core/main_window.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>


namespace zarn::status {

RecordsInHand Hand;

namespace {

// Program files of every terminal of a group, as the start-up set them: a
// record made anew gets them, whatever the working record holds.
struct GroupFiles {
    bool set = false;
    std::array<char, 86> obj{};
    std::array<char, 86> ob3{};
};
std::array<GroupFiles, StatusRecCount> Groups;

// All 80 records into a new file that then takes the status file's name:
// the name never names half a file. False (logged) when it cannot be made.
const char kRebuildFile[] = "zarnstsn.tmp";
bool MakeFromHand() {
    util::FileHandle f = util::OpenRegularFile(kRebuildFile, O_RDWR | O_NOFOLLOW | O_CREAT | O_TRUNC, nullptr, 0644);
    const char* failed = kRebuildFile;
    bool ok = f.is_open() && util::WriteFull(f.fd(), Hand.bytes.data(), Hand.bytes.size(), 0) && util::DataSyncFile(f.fd());
    if (ok) {
        failed = kStatusFile;
        ok = util::RenamePath(kRebuildFile, kStatusFile) && util::SyncDirOf(kStatusFile);
    }
    if (!ok) {
        core::LogNow(LOG_ERR, "File di stato %s: scrittura fallita (%s)", failed, std::strerror(errno));
        int err = errno;
        util::RemovePath(kRebuildFile);
        errno = err;
    }
    return ok;
}

// The records in hand were read in this working directory.
bool HandBelongsHere() {
    struct stat st;
    return util::StatPath(".", &st) && st.st_dev == Hand.dir_dev && st.st_ino == Hand.dir_ino;
}

}  // namespace

StatusKind KindOfStatus() {
    struct stat st;
    if (!util::LinkStatPath(kStatusFile, &st)) return errno == ENOENT ? StatusKind::Missing : StatusKind::Unknown;
    if (S_ISLNK(st.st_mode)) return StatusKind::Link;
    return S_ISREG(st.st_mode) ? StatusKind::Regular : StatusKind::Other;
}

bool RemoveOddStatus(StatusKind kind) {
    core::LogNow(LOG_ERR, "File di stato %s: %s, sostituito da un file nuovo", kStatusFile,
           kind == StatusKind::Link ? "collegamento simbolico" : "non e' un file regolare");
    if (util::RemovePath(kStatusFile) || (errno == EISDIR && util::RemoveDirPath(kStatusFile))) return true;
    core::LogNow(LOG_ERR, "File di stato %s: rimozione fallita (%s)", kStatusFile, std::strerror(errno));
    return false;
}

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

void NoteProgramFiles(int NT, const char* obj, const char* ob3) {
    if (!ValidTerminal(NT)) return;
    GroupFiles& g = Groups[size_t(NT)];
    g.set = true;
    std::snprintf(g.obj.data(), g.obj.size(), "%s", obj);
    std::snprintf(g.ob3.data(), g.ob3.size(), "%s", ob3);
}

void ForgetProgramFiles() { Groups.fill(GroupFiles{}); }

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
        core::PrintVideo(6, "", LOG_NOTICE);
        // O_EXCL: made here, never through a link put in its place meanwhile.
        util::FileHandle f = OpenOwnStatus(O_CREAT | O_EXCL);
        if (!f.is_open()) {
            core::LogNow(LOG_ERR, "File di stato %s: creazione fallita (%s)", kStatusFile, std::strerror(errno));
            return;
        }
        std::vector<unsigned char> bytes = FreshRecords(0, StatusRecCount);
        // A new file: its bytes and its name on disk before any record is used.
        if (!util::WriteFull(f.fd(), bytes.data(), bytes.size(), 0) || !util::DataSyncFile(f.fd()) || !util::SyncDirOf(kStatusFile))
            core::LogNow(LOG_ERR, "File di stato %s: scrittura fallita (%s)", kStatusFile, std::strerror(errno));
        return;
    }
    util::FileHandle f(OpenStatus());
    if (!f.is_open()) return;
    long len = util::FileLength(f.fd());
    if (len >= 0 && len < StatusFileSize) {
        // Cut or damaged file: keep its whole records, make the rest anew.
        int whole = int(len / StatusRecSize);
        core::LogNow(LOG_ERR, "File di stato %s di lunghezza errata (%ld byte): record %d-%d ricreati", kStatusFile, len, whole,
               StatusRecCount - 1);
        std::vector<unsigned char> bytes = FreshRecords(whole, StatusRecCount - whole);
        if (!util::WriteFull(f.fd(), bytes.data(), bytes.size(), uint64_t(whole) * StatusRecSize) || !util::DataSyncFile(f.fd()))
            core::LogNow(LOG_ERR, "File di stato %s: scrittura fallita (%s)", kStatusFile, std::strerror(errno));
    }
}

void ForgetHand() {
    Hand.valid = false;
    Hand.bytes.clear();
    Hand.unsettled.assign(StatusRecCount, false);
}

void FillHand(int fd, const struct stat& st) {
    if (Hand.valid) return;
    struct stat dir;
    if (!util::StatPath(".", &dir)) return;
    std::vector<unsigned char> all(static_cast<size_t>(StatusFileSize));
    if (util::ReadFull(fd, all.data(), all.size(), 0) != StatusFileSize) return;
    Hand.bytes = std::move(all);
    Hand.valid = true;
    Hand.unsettled.assign(StatusRecCount, false);
    Hand.dev = st.st_dev;
    Hand.ino = st.st_ino;
    Hand.dir_dev = dir.st_dev;
    Hand.dir_ino = dir.st_ino;
}

util::FileHandle RemakeStatus(util::FileHandle f, struct stat* st) {
    const bool opened = f.is_open();
    const bool same = opened && st->st_dev == Hand.dev && st->st_ino == Hand.ino;
    f.Close();
    if (Hand.valid && !HandBelongsHere()) ForgetHand();  // another working directory: nothing in hand is its
    if (Hand.valid) {
        StatusKind kind = opened ? StatusKind::Regular : KindOfStatus();
        if (kind == StatusKind::Link || kind == StatusKind::Other) {
            if (!RemoveOddStatus(kind)) ForgetHand();
        } else {
            core::LogNow(LOG_WARNING, "File di stato %s: %s mentre il driver lavora, ricreato dai record in memoria", kStatusFile,
                   !opened ? "cancellato" : same ? "accorciato" : "sostituito");
        }
        if (Hand.valid && !MakeFromHand()) ForgetHand();
    }
    if (Hand.valid) {
        f = OpenOwnStatus(0, st);
        if (f.is_open() && Whole(*st)) {
            Hand.dev = st->st_dev;
            Hand.ino = st->st_ino;
            return f;
        }
        f.Close();
    }
    ForgetHand();
    ControlStatusFile();
    f = OpenOwnStatus(0, st);
    if (!f.is_open()) core::LogNow(LOG_ERR, "File di stato %s: apertura fallita (%s)", kStatusFile, std::strerror(errno));
    return f;
}

}  // namespace zarn::status
