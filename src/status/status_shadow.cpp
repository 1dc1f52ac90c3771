// The durable store of a record. A record is written in place with one
// pwrite, which a power cut may tear at a sector boundary. So the record
// goes first, whole, into the request's entry of the write-ahead log
// (util/write_ahead_log.h), which is synced with everything else the
// request changed; then in place, without a sync: until a checkpoint has
// synced the file, the log holds the record whole, and a start writes it in
// again. While the entry is held (a start's group set-up) the record waits
// in it and goes in place at its commit.
//
// Before the log a record's copy was kept in a shadow file: an upgraded
// site's live shadow is applied once at start-up, then the file removed.
// Its layout: mark (4), record number (4, little-endian), CRC-32 of the
// number and the record (4), the record (1537).
#include "status/status_private.h"

#include "core/log_print.h"
#include "util/checksum.h"
#include "util/little_endian.h"
#include "util/write_ahead_log.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

using namespace zarn::util;
using namespace zarn::core;

namespace zarn::status {

namespace {

const char kShadowFile[] = "zarnstsj.tmp";
constexpr char kShadowLive[4] = {'Z', 'S', 'T', '1'};
constexpr size_t kShadowSize = 12 + StatusRecSize;

uint32_t ShadowSum(const unsigned char* shadow) {
    return Crc32(shadow + 12, StatusRecSize, Crc32(shadow + 4, 4));
}

}  // namespace

bool DurableRecordWrite(int fd, int n, const unsigned char* bytes, const char** failed, bool* in_place) {
    *in_place = false;
    *failed = kLogFile;
    const uint64_t pos = uint64_t(n) * StatusRecSize;
    if (LogEntryHeld()) {
        LogDeferredWrite(kStatusFile, FileScope::Anywhere, pos, bytes, StatusRecSize);
        return true;
    }
    const char* what = nullptr;
    if (!LogIsOpen() && OpenLog(&what) < 0) return false;
    LogWrite(kStatusFile, FileScope::Anywhere, pos, bytes, StatusRecSize);
    const long renewed = LogStats().renewed;
    if (!CommitLogEntry()) return false;
    if (LogStats().renewed != renewed)
        LogNow(LOG_WARNING, "Registro delle modifiche %s: cancellato o sostituito mentre il driver lavora, ricreato",
               kLogFile);
    *failed = kStatusFile;
    *in_place = true;
    return WriteFull(fd, bytes, StatusRecSize, pos);
}

int RecoverStatusRecord() {
    unsigned char shadow[kShadowSize];
    FileHandle sh = OpenRegularFile(kShadowFile, O_RDONLY | O_NOFOLLOW);
    if (!sh.is_open()) return 0;
    const bool whole = ReadFull(sh.fd(), shadow, sizeof shadow, 0) == long(sizeof shadow);
    sh.Close();
    const int n = whole ? int(GetLe32(shadow + 4)) : -1;
    if (whole && std::memcmp(shadow, kShadowLive, 4) == 0 && GetLe32(shadow + 8) == ShadowSum(shadow) &&
        ValidTerminal(n)) {
        FileHandle f = OpenOwnStatus(0);
        bool ok = f.is_open() && WriteFull(f.fd(), shadow + 12, StatusRecSize, uint64_t(n) * StatusRecSize) &&
                  DataSyncFile(f.fd());
        if (!ok) {
            LogNow(LOG_ERR, "File di stato %s: ripristino del record %d fallito (%s)", kStatusFile, n, std::strerror(errno));
            return 1;
        }
        LogNow(LOG_WARNING, "File di stato %s: record %d ripristinato da %s dopo un'interruzione", kStatusFile, n, kShadowFile);
    }
    // The log keeps the records from now on: the old copy goes, once.
    if (RemovePath(kShadowFile)) SyncDirOf(kShadowFile);
    return 0;
}

}  // namespace zarn::status
