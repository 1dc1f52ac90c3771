// One record of the status file read or written: the file opened for the
// operation and closed after it, checked against the records in hand first.
#include "status/status_private.h"

#include "util/write_ahead_log.h"
#include "core/log_print.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>


namespace zarn::status {

const char kStatusFile[] = "zarnsts.tmp";

bool ValidTerminal(int n) { return n >= 0 && n < StatusRecCount; }

void LogOutOfRange(int n) {
    core::LogNow(LOG_ERR, "File di stato %s: record %d fuori dai limiti 0-%d", kStatusFile, n, StatusRecCount - 1);
}

// kStatusFile is already folded and has no DOS part to map: it is opened
// by itself. O_NOFOLLOW: a link is never followed; only an ordinary file is
// taken (a FIFO cannot hang the open, OpenRegularFile opens non-blocking).
util::FileHandle OpenOwnStatus(int extra_flags, struct stat* st) {
    return util::OpenRegularFile(kStatusFile, O_RDWR | O_NOFOLLOW | extra_flags, st);
}

int OpenStatus() {
    util::FileHandle f = OpenOwnStatus(0);
    if (!f.is_open()) core::LogNow(LOG_ERR, "File di stato %s: apertura fallita (%s)", kStatusFile, std::strerror(errno));
    return f.Release();
}

bool Whole(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_size >= StatusFileSize; }

namespace {

// Records whose write failed go back to their old bytes before the file is
// used again; one that still cannot is tried again at the next use.
void PutBackUnsettled(int fd) {
    if (!Hand.valid) return;
    for (int n = 0; n < StatusRecCount; ++n) {
        if (!Hand.unsettled[size_t(n)]) continue;
        const char* failed = kStatusFile;
        bool in_place = false;
        if (!DurableRecordWrite(fd, n, Hand.Rec(n), &failed, &in_place)) {
            core::LogNow(LOG_ERR, "File di stato %s: scrittura del record %d fallita (%s)", failed, n, std::strerror(errno));
            return;
        }
        Hand.unsettled[size_t(n)] = false;
    }
}

// The status file open for one operation: the file the records in hand
// were read from, whole; made again from them when it was deleted,
// replaced or cut meanwhile (RemakeStatus). An empty handle when it cannot
// be opened (logged).
util::FileHandle OpenCheckedStatus() {
    struct stat st;
    util::FileHandle f = OpenOwnStatus(0, &st);
    const bool as_held = f.is_open() && Whole(st) && (!Hand.valid || (st.st_dev == Hand.dev && st.st_ino == Hand.ino));
    if (!as_held) f = RemakeStatus(std::move(f), &st);
    if (!f.is_open()) return f;
    if (Whole(st)) FillHand(f.fd(), st);
    PutBackUnsettled(f.fd());
    return f;
}

}  // namespace

void StatusFileName(char* out, unsigned size) {
    if (size == 0) return;
    std::snprintf(out, size, "%s", kStatusFile);
}

int OpenStatusFile() { return OpenStatus(); }

int ReadStatusRecFd(int fd, int n) {
    if (!ValidTerminal(n)) {
        LogOutOfRange(n);
        return 1;
    }
    unsigned char bytes[StatusRecSize];
    // A record whose write failed and could not be put back may be torn on
    // disk: it is not used until it is back.
    const bool unsettled = Hand.valid && Hand.unsettled[size_t(n)];
    if (unsettled || util::ReadFull(fd, bytes, sizeof bytes, uint64_t(n) * StatusRecSize) != long(sizeof bytes)) {
        core::LogNow(LOG_ERR, "File di stato %s: lettura del record %d fallita", kStatusFile, n);
        return 1;
    }
    if (Hand.valid) std::memcpy(Hand.Rec(n), bytes, sizeof bytes);
    DecodeStatusRec(bytes, FileStatusRec);
    return 0;
}

int WriteStatusRecFd(int fd, int n) {
    if (!ValidTerminal(n)) {
        LogOutOfRange(n);
        return 1;
    }
    unsigned char bytes[StatusRecSize];
    EncodeStatusRec(FileStatusRec, bytes);
    // The record as it stands: unchanged, nothing is written or synced.
    unsigned char old[StatusRecSize];
    bool had_old = false;
    if (Hand.valid && Hand.unsettled[size_t(n)]) {
        std::memcpy(old, Hand.Rec(n), sizeof old);
        had_old = true;
    } else {
        had_old = util::ReadFull(fd, old, sizeof old, uint64_t(n) * StatusRecSize) == long(sizeof old);
        if (had_old && std::memcmp(old, bytes, sizeof old) == 0) {
            if (Hand.valid) std::memcpy(Hand.Rec(n), bytes, sizeof bytes);
            return 0;
        }
    }
    const char* failed = kStatusFile;
    bool in_place = false;
    if (!DurableRecordWrite(fd, n, bytes, &failed, &in_place)) {
        int err = errno;
        core::LogNow(LOG_ERR, "File di stato %s: scrittura del record %d fallita (%s)", failed, n, std::strerror(err));
        // The old record back in place, by the same safe way; until that
        // works the record is not used.
        if (in_place && had_old) {
            bool back_in_place = false;
            if (!DurableRecordWrite(fd, n, old, &failed, &back_in_place) && Hand.valid)
                Hand.unsettled[size_t(n)] = true;
        }
        if (Hand.valid && had_old) std::memcpy(Hand.Rec(n), old, sizeof old);
        errno = err;
        return 1;
    }
    if (Hand.valid) {
        std::memcpy(Hand.Rec(n), bytes, sizeof bytes);
        Hand.unsettled[size_t(n)] = false;
    }
    return 0;
}

int ReadStatusFile(int NumeroTerminale) {
    util::FileHandle f = OpenCheckedStatus();
    return f.is_open() ? ReadStatusRecFd(f.fd(), NumeroTerminale) : 1;
}

int WriteStatusFile(int NumeroTerminale) {
    util::FileHandle f = OpenCheckedStatus();
    return f.is_open() ? WriteStatusRecFd(f.fd(), NumeroTerminale) : 1;
}

int InitTermFile(int NT) {
    if (!ValidTerminal(NT)) {
        LogOutOfRange(NT);
        return -1;
    }
    // The terminal's archive images: every "*.iNN" of the working directory.
    // Their removals go into the entry of the log that also holds the
    // record saying the terminal starts afresh: an image come back after a
    // power cut would make the next update skip records the terminal no
    // longer has.
    char pattern[16];
    std::snprintf(pattern, sizeof pattern, "*%s%.2d", ".I", NT);
    std::vector<std::array<char, 151>> images;
    for (int found = util::FindFirst(pattern); found; found = util::FindNext()) images.push_back(util::FindFile_Name);
    for (auto& image : images) {
        if (util::DeleteFile(image.data()) == 0) {
            util::LogNamedRemove(image.data(), util::FileScope::Anywhere);
        } else if (errno != ENOENT) {
            core::LogNow(LOG_ERR, "File di stato %s: immagine %s non cancellata (%s)", kStatusFile, image.data(),
                   std::strerror(errno));
            return -1;
        }
    }

    util::FileHandle f = OpenCheckedStatus();
    if (!f.is_open()) return -1;
    if (ReadStatusRecFd(f.fd(), NT) == 0) {
        BlankStatusRec();
        WriteStatusRecFd(f.fd(), NT);
    }
    // The removals alone, when the record was blank already.
    if (!util::CommitLogEntry()) {
        core::LogNow(LOG_ERR, "Registro delle modifiche %s: scrittura fallita (%s)", util::kLogFile, std::strerror(errno));
        return -1;
    }
    return 0;
}

void CloseStatusFile() {
    // Stopped, the driver leaves its files whole in place and nothing to
    // apply again: a file changed while it is stopped stays as changed.
    if (util::LogIsOpen() && !util::CheckpointLog())
        core::LogNow(LOG_ERR, "Registro delle modifiche %s: sincronizzazione fallita (%s)", util::kLogFile, std::strerror(errno));
    util::CloseLog();
    ForgetHand();
    ForgetProgramFiles();
}

int StartStatusFile() {
    // A start keeps nothing of an earlier one (as after a kill): the log is
    // read again from its file.
    util::CloseLog();
    CloseStatusFile();  // the start-up notes the program files again
    ControlStatusFile();
    if (RecoverStatusRecord() != 0) return 1;
    // The log's entries in, before anything reads a record.
    const char* what = nullptr;
    const int replayed = util::OpenLog(&what);
    if (replayed < 0) {
        core::LogNow(LOG_ERR, "Registro delle modifiche %s: %s non applicato (%s), avvio interrotto", util::kLogFile, what,
               std::strerror(errno));
        return 1;
    }
    if (replayed > 0)
        core::LogNow(LOG_WARNING, "Registro delle modifiche %s: %d richieste riapplicate dopo un'interruzione", util::kLogFile, replayed);
    struct stat st;
    util::FileHandle f = OpenOwnStatus(0, &st);
    if (!f.is_open() || !Whole(st)) {
        core::LogNow(LOG_ERR, "File di stato %s: non creato o incompleto (%s), avvio interrotto", kStatusFile,
               f.is_open() ? "lunghezza errata" : std::strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace zarn::status
