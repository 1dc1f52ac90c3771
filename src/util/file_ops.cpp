// The real entries of the system call table.
#include "util/file_ops.h"

#include "util/open_beneath.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

namespace zarn::util {

namespace {

// open is variadic; the table wants a plain function.
int OpenCall(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int StatCall(const char* path, struct stat* st) { return ::stat(path, st); }
int LstatCall(const char* path, struct stat* st) { return ::lstat(path, st); }
int FstatCall(int fd, struct stat* st) { return ::fstat(fd, st); }

// Constant: both tables are ready before any static constructor runs.
constexpr FileSyscalls kReal = {
    OpenCall, OpenBeneath, ::close,     ::pread,  ::pwrite, ::ftruncate, FstatCall, StatCall, LstatCall, ::flock,
    ::fsync,  ::fdatasync, ::rename, ::unlink, UnlinkBeneath, ::mkdir,     ::rmdir,   ::opendir, ::readdir, ::closedir,
};

}  // namespace

const FileSyscalls RealFileSys = kReal;
FileSyscalls FileSys = kReal;

}  // namespace zarn::util
