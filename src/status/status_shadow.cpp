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


namespace zarn::status {

namespace {

const char kShadowFile[] = "zarnstsj.tmp";
constexpr char kShadowLive[4] = {'Z', 'S', 'T', '1'};
constexpr size_t kShadowSize = 12 + StatusRecSize;

uint32_t ShadowSum(const unsigned char* shadow) {
    return util::Crc32(shadow + 12, StatusRecSize, util::Crc32(shadow + 4, 4));
}

}  // namespace

bool DurableRecordWrite(int fd, int n, const unsigned char* bytes, const char** failed, bool* in_place) {
    *in_place = false;
    *failed = util::kLogFile;
    const uint64_t pos = uint64_t(n) * StatusRecSize;
    if (util::LogEntryHeld()) {
        util::LogDeferredWrite(kStatusFile, util::FileScope::Anywhere, pos, bytes, StatusRecSize);
        return true;
    }
    const char* what = nullptr;
    if (!util::LogIsOpen() && util::OpenLog(&what) < 0) return false;
    util::LogWrite(kStatusFile, util::FileScope::Anywhere, pos, bytes, StatusRecSize);
    const long renewed = util::LogStats().renewed;
    if (!util::CommitLogEntry()) return false;
    if (util::LogStats().renewed != renewed)
        core::LogNow(LOG_WARNING, "Registro delle modifiche %s: cancellato o sostituito mentre il driver lavora, ricreato",
               util::kLogFile);
    *failed = kStatusFile;
    *in_place = true;
    return util::WriteFull(fd, bytes, StatusRecSize, pos);
}

int RecoverStatusRecord() {
    unsigned char shadow[kShadowSize];
    util::FileHandle sh = util::OpenRegularFile(kShadowFile, O_RDONLY | O_NOFOLLOW);
    if (!sh.is_open()) return 0;
    const bool whole = util::ReadFull(sh.fd(), shadow, sizeof shadow, 0) == long(sizeof shadow);
    sh.Close();
    const int n = whole ? int(util::GetLe32(shadow + 4)) : -1;
    if (whole && std::memcmp(shadow, kShadowLive, 4) == 0 && util::GetLe32(shadow + 8) == ShadowSum(shadow) &&
        ValidTerminal(n)) {
        util::FileHandle f = OpenOwnStatus(0);
        bool ok = f.is_open() && util::WriteFull(f.fd(), shadow + 12, StatusRecSize, uint64_t(n) * StatusRecSize) &&
                  util::DataSyncFile(f.fd());
        if (!ok) {
            core::LogNow(LOG_ERR, "File di stato %s: ripristino del record %d fallito (%s)", kStatusFile, n, std::strerror(errno));
            return 1;
        }
        core::LogNow(LOG_WARNING, "File di stato %s: record %d ripristinato da %s dopo un'interruzione", kStatusFile, n, kShadowFile);
    }
    // The log keeps the records from now on: the old copy goes, once.
    if (util::RemovePath(kShadowFile)) util::SyncDirOf(kShadowFile);
    return 0;
}

}  // namespace zarn::status
