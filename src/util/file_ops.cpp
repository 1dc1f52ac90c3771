// The real entries of the system call table.
#include "util/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// open is variadic; the table wants a plain function.
int OpenCall(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int StatCall(const char* path, struct stat* st) { return ::stat(path, st); }
int FstatCall(int fd, struct stat* st) { return ::fstat(fd, st); }

// Constant: both tables are ready before any static constructor runs.
constexpr FileSyscalls kReal = {
    OpenCall, ::close,  ::pread,  ::pwrite, ::ftruncate, FstatCall, StatCall,  ::flock,
    ::fsync,  ::fdatasync, ::rename, ::unlink, ::mkdir,  ::opendir, ::readdir, ::closedir,
};

}  // namespace

const FileSyscalls RealFileSys = kReal;
FileSyscalls FileSys = kReal;
