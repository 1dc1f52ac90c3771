// The durable store of a record: a record is written in place with one
// pwrite, which a power cut may tear at a sector boundary. So the new record
// goes first, whole and synced, into the shadow file, marked live; then in
// place, synced; then the shadow is marked spent. At start-up a live shadow
// whose check sum holds is written into its record again: a record is always
// either the old or the new one. Layout: mark (4), record number (4,
// little-endian), CRC-32 of the number and the record (4), the record (1537).
#include "status/status_private.h"

#include "core/log_print.h"
#include "util/checksum.h"
#include "util/little_endian.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

using namespace zarn::util;
using namespace zarn::core;

namespace zarn::status {

namespace {

const char kShadowFile[] = "zarnstsj.tmp";
constexpr char kShadowLive[4] = {'Z', 'S', 'T', '1'};
constexpr char kShadowSpent[4] = {'Z', 'S', 'T', '0'};
constexpr size_t kShadowSize = 12 + StatusRecSize;

uint32_t ShadowSum(const unsigned char* shadow) {
    return Crc32(shadow + 12, StatusRecSize, Crc32(shadow + 4, 4));
}

// The shadow opened for one write, made (and its directory synced) when
// missing.
FileHandle OpenShadow() {
    FileHandle f = OpenRegularFile(kShadowFile, O_RDWR | O_NOFOLLOW);
    if (f.is_open() || errno != ENOENT) return f;
    f = OpenRegularFile(kShadowFile, O_RDWR | O_NOFOLLOW | O_CREAT | O_EXCL, nullptr, 0644);
    if (f.is_open() && !SyncDirOf(kShadowFile)) f.Close();
    return f;
}

}  // namespace

bool DurableRecordWrite(int fd, int n, const unsigned char* bytes, const char** failed, bool* in_place) {
    *in_place = false;
    *failed = kShadowFile;
    FileHandle sh = OpenShadow();
    if (!sh.is_open()) return false;
    unsigned char shadow[kShadowSize];
    std::memcpy(shadow, kShadowLive, 4);
    PutLe32(shadow + 4, uint32_t(n));
    std::memcpy(shadow + 12, bytes, StatusRecSize);
    PutLe32(shadow + 8, ShadowSum(shadow));
    if (!WriteFull(sh.fd(), shadow, sizeof shadow, 0) || !DataSyncFile(sh.fd())) return false;
    *failed = kStatusFile;
    *in_place = true;
    if (!WriteFull(fd, bytes, StatusRecSize, uint64_t(n) * StatusRecSize) || !DataSyncFile(fd)) return false;
    int err = errno;
    WriteFull(sh.fd(), kShadowSpent, 4, 0);  // unsynced: a live shadow of a written record is only written again
    errno = err;
    return true;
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

}  // namespace zarn::status
