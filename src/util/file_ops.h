// The system calls behind every file access of the core, in one table.
//
// The file helpers (files.h, record_reader.h) call the system only through
// FileSys, never directly, so a test can put its own function in an entry
// to make one call fail (a short write, EIO, ENOSPC at the Nth call, a
// failed fsync) and see how the caller copes. RealFileSys holds the real
// calls, to put back and for a replacement to pass the call on to.
//
// Rules for the entries:
// - Each entry has the signature and the errno contract of the call it is
//   named after; a replacement that fails sets errno and returns what the
//   call returns on failure.
// - open takes its mode always; it matters only with O_CREAT.
// - The table is global and used from the one thread of the message loop;
//   tests replace entries between requests, not while one is served.
// - A call that the helpers do not make yet (mkdir) is here all the same,
//   so that the work that adds it has its fault point ready: add a new
//   call here first, then use it.
// - A directory is synced by an open of it with O_DIRECTORY and an fsync
//   of that descriptor (SyncDirOf), through the same entries.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace zarn::util {

struct FileSyscalls {
    int (*open)(const char* path, int flags, mode_t mode);
    // A name from a terminal: opened beneath the working directory only
    // (OpenBeneath, open_beneath.h).
    int (*open_beneath)(const char* path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*pread)(int fd, void* buf, size_t n, off_t pos);
    ssize_t (*pwrite)(int fd, const void* buf, size_t n, off_t pos);
    int (*ftruncate)(int fd, off_t len);
    int (*fstat)(int fd, struct stat* st);
    int (*stat)(const char* path, struct stat* st);
    int (*lstat)(const char* path, struct stat* st);
    int (*flock)(int fd, int op);
    int (*fsync)(int fd);
    int (*fdatasync)(int fd);
    int (*rename)(const char* from, const char* to);
    int (*unlink)(const char* path);
    // A name from a terminal: removed beneath the working directory only
    // (UnlinkBeneath, open_beneath.h).
    int (*unlink_beneath)(const char* path);
    int (*mkdir)(const char* path, mode_t mode);
    int (*rmdir)(const char* path);
    DIR* (*opendir)(const char* path);
    struct dirent* (*readdir)(DIR* dir);
    int (*closedir)(DIR* dir);
};

// The table in use; it starts as RealFileSys.
extern FileSyscalls FileSys;
// The real system calls.
extern const FileSyscalls RealFileSys;

}  // namespace zarn::util
