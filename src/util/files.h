// File helpers over POSIX files: the one way the core reaches its files.
//
// Two layers. The named helpers (OpenFile ... FindNext) fold every name to
// lower case in the caller's buffer first, then map it from its DOS form to
// a Linux path (DosNameToPath); their byte positions count from 1 and
// length + 1 is the end. Below them, the descriptor helpers (FileHandle,
// OpenRegularFile, ReadFull, WriteFull, ...) take mapped paths and 0-based
// positions. Both call the system only through the table of file_ops.h, so
// a test can make any call fail.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace zarn::util {

// ---- Descriptors ----

// Owns one open descriptor: closed when the handle goes, moved, never
// copied. -1 when it holds none.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() { Close(); }
    FileHandle(FileHandle&& other) noexcept : fd_(other.Release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) {
            Close();
            fd_ = other.Release();
        }
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    // Gives the descriptor up to the caller, who then closes it.
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now; errno is kept, so a failure before can still be told.
    void Close();

private:
    int fd_ = -1;
};

// Where a name may lead. Names that a terminal sends, and the names made
// from them, stay beneath the working directory whatever it holds
// (OpenBeneath: a link that leads out fails with EXDEV or ELOOP); the
// others are opened as given.
enum class FileScope { Anywhere, WorkDir };

// Opens path (mapped already) with flags, adding O_CLOEXEC and O_NONBLOCK
// (a FIFO in a file's place cannot hang the open); mode applies with
// O_CREAT. Only an ordinary file is kept. st, when given, receives its
// fstat. An empty handle (errno set) when it cannot be had.
FileHandle OpenRegularFile(const char* path, int flags, struct stat* st = nullptr, mode_t mode = 0644,
                           FileScope scope = FileScope::Anywhere);
// The same for a name of the named helpers: folded in place and mapped.
FileHandle OpenNamedFile(char* name, int flags, struct stat* st = nullptr, mode_t mode = 0644,
                         FileScope scope = FileScope::Anywhere);

// The length of an open file (fstat), -1 on error.
long FileLength(int fd);
// Reads n bytes at pos (from 0), completing short reads and riding over
// EINTR: the count (fewer only at the end of the file) or -1.
long ReadFull(int fd, void* buf, size_t n, uint64_t pos);
// Writes all n bytes at pos (from 0), completing short writes and riding
// over EINTR. False, with errno set, when the file would not take them all
// (a write that makes no progress counts as a full disk): then some of
// them may stand in the file.
bool WriteFull(int fd, const void* buf, size_t n, uint64_t pos);
// Sets the length of an open file; extension is zero-filled.
bool TruncateFile(int fd, uint64_t len);
// Data and metadata of an open file to the disk.
bool SyncFile(int fd);
// The data of an open file to the disk (and the metadata needed to read it
// back, such as a new length): the barrier before a reply that says stored.
bool DataSyncFile(int fd);
// The directory that holds path (mapped), to the disk: a file made, removed
// or renamed there survives a power cut only after this.
bool SyncDirOf(const char* path);
// The stat of a name of the named helpers (folded in place, mapped).
bool StatNamedFile(char* name, struct stat* st);
// The same two for a name of the named helpers (folded in place, mapped).
bool DataSyncNamedFile(char* name, FileScope scope = FileScope::Anywhere);
bool SyncDirOfNamed(char* name);

// Path operations (mapped paths). False with errno set on failure.
bool StatPath(const char* path, struct stat* st);
// The path itself, a symbolic link not followed.
bool LinkStatPath(const char* path, struct stat* st);
bool RemovePath(const char* path);
bool RenamePath(const char* from, const char* to);
// An empty directory.
bool RemoveDirPath(const char* path);

// ---- Named helpers ----

// Open modes: the access they give. Linux has no sharing modes, and an
// advisory lock that the driver would not wait for (nor others be bound
// by) guards nothing, so none is taken: the sharing part of a mode is
// documentation of what the file is used for.
enum : int {
    OF_READ_DENYWRITE = 0x20,
    OF_WRITE_DENYWRITE = 0x21,
    OF_READWRITE_DENYWRITE = 0x22,
    OF_READWRITE_EXCLUSIVE = 0x12,
};

// Opens NomeFile (folded and mapped) in one of the modes above; returns a
// descriptor or -1. Writing modes do not create the file.
int OpenFile(char* NomeFile, int mode, FileScope scope = FileScope::Anywhere);
// The same as a handle; st, when given, receives the open file's fstat.
FileHandle OpenFileHandle(char* NomeFile, int mode, FileScope scope = FileScope::Anywhere,
                          struct stat* st = nullptr);
void CloseFile(int hfile);
// Reads up to n bytes at 1-based position offset of an open file; returns
// the count (short only at the end of the file) or -1.
long ReadAt(int hfile, char* buf, long n, long offset);

int FileExist(char* file, FileScope scope = FileScope::Anywhere);
void CreateFile(char* NomeFile, FileScope scope = FileScope::Anywhere);
// 0 when the name was removed, -1 (errno set) when it was not. A removal
// that a reply counts on is made durable by SyncDirOfNamed after it.
int DeleteFile(char* NomeFile, FileScope scope = FileScope::Anywhere);
int TruncFile(char* FileDaTroncare, long LongOffset, FileScope scope = FileScope::Anywhere);
long LenOfFile(int hfile);
int ReadFromFile(char* file, char* Line, long offset, long NumCar, FileScope scope = FileScope::Anywhere);
int WriteToFile(char* file, const char* linea, long offset, int NumCar, FileScope scope = FileScope::Anywhere);

extern std::array<char, 151> FindFile_Name;
int FindFirst(char* file);
int FindNext();

// The Linux path of a name of the named helpers (folded in place, mapped).
std::string MappedName(char* name);

// A DOS-style name as a Linux path: backslashes become slashes, and a drive
// letter ("C:") is dropped, so "C:\DATI\CLI.DAT" names "/dati/cli.dat" and
// "C:CLI.DAT" names "cli.dat" in the working directory. Cut to out's size.
void DosNameToPath(const char* name, char* out, unsigned out_size);

// A name sent by a terminal may only name a file inside the working
// directory: not absolute (after mapping), no drive letter, no ".." part.
bool IsSafeTerminalName(const char* name);

// The name, folded and mapped, does not lead out of the working directory
// through a symbolic link (ResolvesBeneath); the caller's buffer is kept.
bool StaysInWorkDir(const char* name);

}  // namespace zarn::util
