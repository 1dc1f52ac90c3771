// Inside the status module only: what its parts share (see the map at the
// head of status_file.h).
#pragma once

#include "status/status_file.h"
#include "util/files.h"

#include <sys/stat.h>

#include <vector>

namespace zarn::status {

extern const char kStatusFile[];  // "zarnsts.tmp", folded, nothing to map

bool ValidTerminal(int n);
// Logs that record n lies outside the file.
void LogOutOfRange(int n);

// ---- status_file.cpp: the file, opened for one operation ----

// The status file itself (O_NOFOLLOW, an ordinary file only, never
// blocking), for reading and writing with extra_flags; st its fstat.
util::FileHandle OpenOwnStatus(int extra_flags, struct stat* st = nullptr);
// The same, logged when it fails; -1 then.
int OpenStatus();
// True when st is an ordinary file of at least 80 records.
bool Whole(const struct stat& st);

// ---- status_shadow.cpp: the durable store (the log; an old shadow applied once) ----

// Record n with bytes, durable by way of the write-ahead log. False (errno
// set, *failed naming the file) when a write or sync fails; *in_place tells
// whether the record itself may have been touched.
bool DurableRecordWrite(int fd, int n, const unsigned char* bytes, const char** failed, bool* in_place);

// ---- status_repair.cpp: making and repairing the file ----

// What is in the status file's place, never following a link.
enum class StatusKind { Missing, Regular, Link, Other, Unknown };
StatusKind KindOfStatus();
// A link or a special file in the status file's place is removed (the link
// itself, never its target), logged. True when the place is free.
bool RemoveOddStatus(StatusKind kind);
// Copies of the cleared working record, as a new file is filled, for records
// first..first+count-1 (with their group's program files); the working
// record itself is not touched.
std::vector<unsigned char> FreshRecords(int first, int count);
void ForgetProgramFiles();

// The copy of the whole file kept to make it again (status_repair.cpp). It
// belongs to the working directory it was read in and to the file it was
// read from; it is never used to answer a request.
struct RecordsInHand {
    bool valid = false;
    std::vector<unsigned char> bytes;  // 80 records
    dev_t dev = 0, dir_dev = 0;        // the file and its directory
    ino_t ino = 0, dir_ino = 0;
    // Records whose write failed and could not be put back: their bytes
    // here are the record as it was, put back before any other use.
    std::vector<bool> unsettled = std::vector<bool>(StatusRecCount, false);
    unsigned char* Rec(int n) { return &bytes[size_t(n) * StatusRecSize]; }
};
extern RecordsInHand Hand;
void ForgetHand();
// Filled from the whole file open as fd (st its fstat), when it is not yet.
void FillHand(int fd, const struct stat& st);
// The file just opened (f, st; f empty when the open failed) is not the one
// the records in hand were read from, or no longer whole: when the records
// in hand belong here, the file is made again from them (logged); otherwise
// the file is made or repaired as at start-up. The file opened again, or
// an empty handle (logged).
util::FileHandle RemakeStatus(util::FileHandle f, struct stat* st);

}  // namespace zarn::status
