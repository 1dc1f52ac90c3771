// The write-ahead log: one file in the working directory through which every
// change a reply depends on becomes durable with one sync.
//
// A request gathers its changes (bytes written, a length set, a file made
// or removed) into one entry. Before the reply the entry is appended to the
// log with a check sum and the log alone is synced; the changes are then in
// place without a sync of their own. A change is either made by the caller
// itself as it goes (data it writes into an open file: the entry repeats
// it) or held back until the entry is durable (LogDeferredWrite: bytes that
// a power cut must never find torn in place, such as a status record).
//
// A checkpoint syncs every file the entries since the last one changed,
// and their directories, then empties the log (its first head cleared,
// synced): from then on the files alone hold the state. The file keeps
// the checkpoint size and a quarter of space, written at its making, so
// that on a full disk an entry still finds room; entries follow each other with
// consecutive numbers, and one of an earlier round left behind the last
// entry written is not taken up. At start-up the log's whole entries are
// applied again in order, up to the first one that is cut or fails its
// check sum (a power cut while it was written: its reply never went out)
// or does not follow its predecessor's number, and a checkpoint follows.
//
// Entry: "ZWL1", sequence number (4), body length (4), CRC-32 of the
// number, the length and the body (4), the body. Body: changes, each a kind
// byte ('W' write, 'T' length, 'C' made, 'R' removed), a scope byte (1: a
// name beneath the working directory), the path's length (2) and the path
// (mapped), then for 'W' the position (8), the count (4) and the bytes, for
// 'T' the length (8). Numbers little-endian. Applying an entry again gives
// the same files, so an entry applied in place before a power cut is only
// applied once more.
//
// State has one owner: these functions, used from the loop's one thread.
#pragma once

#include "util/files.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace zarn::util {

// The log's name in the working directory.
extern const char kLogFile[];

// Opens the log of the working directory (made when missing, its directory
// synced), applies its whole entries and checkpoints. The count of entries
// applied, or -1 (errno set, *what names the step) when the log or a file
// of its entries cannot be used.
int OpenLog(const char** what);
// Closes the log; a pending entry is dropped (tests, a restart).
void CloseLog();
bool LogIsOpen();

// Changes of the entry being gathered (paths mapped, as given to
// OpenRegularFile). The caller has made a write, length or removal itself,
// or makes it right after; LogDeferredWrite's bytes are written in place by
// CommitLogEntry once the entry is durable.
void LogWrite(const char* path, FileScope scope, uint64_t pos, const void* bytes, size_t n);
void LogDeferredWrite(const char* path, FileScope scope, uint64_t pos, const void* bytes, size_t n);
void LogTruncate(const char* path, FileScope scope, uint64_t len);
void LogCreate(const char* path, FileScope scope);
void LogRemove(const char* path, FileScope scope);
// The same for a name of the named helpers (folded in place, mapped).
void LogNamedWrite(char* name, FileScope scope, uint64_t pos, const void* bytes, size_t n);
void LogNamedTruncate(char* name, FileScope scope, uint64_t len);
void LogNamedCreate(char* name, FileScope scope);
void LogNamedRemove(char* name, FileScope scope);
// The entry holds changes.
bool LogEntryPending();
// While held, the changes of several steps gather into one entry (a first
// start's group set-up): a caller that would commit leaves it to the one
// who holds.
void HoldLogEntry(bool hold);
bool LogEntryHeld();
// Forgets the gathered entry (a request that failed before its changes).
void DropLogEntry();

// Appends the entry, syncs the log and writes the deferred bytes in place.
// A log that a clean-up removed or replaced meanwhile (one look at its name
// tells) is first made anew, after a checkpoint (LogStats().renewed).
// True when there was nothing to do or all of it is done; false (errno set,
// the entry dropped, nothing deferred written) when the entry could not be
// made durable. A deferred write that fails after the sync is logged by
// the caller's next use; the entry, durable, brings it in at the next start.
bool CommitLogEntry();

// Deferred writes of durable entries that could not be made in place (a
// full disk): their files are behind the log, and no checkpoint runs
// until they are in. RetryDeferredWrites tries them again: true when none
// is left.
bool DeferredWritesBehind();
bool RetryDeferredWrites();
// Bytes of a durable entry that its caller could not write in place after
// the reply (a full disk): kept with the deferred writes behind.
void LogStillToWrite(const char* path, FileScope scope, uint64_t pos, const void* bytes, size_t n);

// Syncs the files changed since the last checkpoint and empties the log.
// False (errno set) when a sync fails: the log then keeps its entries.
bool CheckpointLog();
// The log has grown past the size a checkpoint is made at.
bool LogWantsCheckpoint();
// Entries appended since the last checkpoint, and their bytes.
int LogEntriesSinceCheckpoint();
uint64_t LogLength();

// What the log did, for benchmarks and tests.
struct LogCounts {
    long commits = 0;
    long checkpoints = 0;
    long replayed = 0;  // entries applied at start-up
    long renewed = 0;   // logs made anew because the name no longer named the open one
};
LogCounts LogStats();

// The size at which LogWantsCheckpoint turns true (tests make it small).
void SetLogCheckpointSize(size_t bytes);

}  // namespace zarn::util
