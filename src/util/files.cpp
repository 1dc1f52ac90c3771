// File helpers on POSIX descriptors, all through the system call table.
// Each named helper opens, works and closes.
#include "util/files.h"

#include "util/file_ops.h"
#include "util/open_beneath.h"
#include "util/strings.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace zarn::util {

namespace {

// Includes the terminator: DosNameToPath cuts a longer name to 511 characters.
constexpr unsigned kPathMax = 512;

// Wrapped in a struct so that Prepare can return the path by value, with no shared buffer.
struct Path {
    char s[kPathMax];
};

// Folds the caller's name in place and maps it to a Linux path.
Path Prepare(char* name) {
    // Writes into the caller's buffer, so a name must be writable storage, never a string literal.
    ToLower(name);
    Path p;
    DosNameToPath(name, p.s, sizeof p.s);
    return p;
}

// Opens a prepared path; a name of the working-directory scope only
// beneath it, whatever links the directory holds.
int OpenIn(const char* path, int flags, mode_t mode, FileScope scope) {
    if (scope == FileScope::WorkDir) return FileSys.open_beneath(path, flags, mode);
    return FileSys.open(path, flags, mode);
}

bool IsRegularFile(const char* path, FileScope scope = FileScope::Anywhere) {
    struct stat st;
    if (scope == FileScope::Anywhere) return StatPath(path, &st) && S_ISREG(st.st_mode);
    FileHandle f(FileSys.open_beneath(path, O_PATH, 0));
    return f.is_open() && FileSys.fstat(f.fd(), &st) == 0 && S_ISREG(st.st_mode);
}

// The access of an open mode; false for an unknown mode.
bool ModeFlags(int mode, int* flags) {
    switch (mode) {
    case OF_READ_DENYWRITE: *flags = O_RDONLY; break;
    case OF_WRITE_DENYWRITE: *flags = O_WRONLY; break;
    case OF_READWRITE_DENYWRITE:
    case OF_READWRITE_EXCLUSIVE: *flags = O_RDWR; break;
    default: return false;
    }
    return true;
}

FileHandle OpenPathInMode(const char* path, int mode, FileScope scope = FileScope::Anywhere,
                          struct stat* st = nullptr) {
    int flags = 0;
    if (!ModeFlags(mode, &flags)) {
        errno = EINVAL;
        return FileHandle();
    }
    return OpenRegularFile(path, flags, st, 0, scope);
}

// Case-blind wildcard match: '*' any run, '?' any one character.
bool WildMatch(const char* pat, const char* name) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    // star is the last '*' met and resume the place in name where its run ends. On a mismatch the
    // run grows by one character and matching restarts behind the star: "*.i05" on "a.b.i05" first
    // tries the run "a", fails at 'b', and ends with "a.b".
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name) {
        if (*pat == '*') {
            star = pat++;
            resume = name;
        } else if (*pat == '?' || (*pat && fold(*pat) == fold(*name))) {
            ++pat;
            ++name;
        } else if (star) {
            pat = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pat == '*') ++pat;
    // The name is used up, so anything but stars left in the pattern means no match.
    return *pat == 0;
}

// FindFirst collects all names before reporting one, so a caller may delete files between calls
// without upsetting the search.
struct Search {
    std::string dir;
    std::string pattern;
    std::vector<std::string> names;
    size_t next = 0;
};
// There is one search at a time: a new FindFirst drops an unfinished one.
Search ffblk;

// Returns the first byte of the name, which is 0 only when no name is left. The unsigned cast
// keeps bytes above 127 positive.
int ReportNext() {
    FindFile_Name[0] = 0;
    if (ffblk.next < ffblk.names.size()) {
        const std::string& n = ffblk.names[ffblk.next++];
        std::strncpy(FindFile_Name.data(), n.c_str(), FindFile_Name.size() - 1);
        FindFile_Name[FindFile_Name.size() - 1] = 0;
    }
    return (unsigned char)FindFile_Name[0];
}

}  // namespace

std::array<char, 151> FindFile_Name{};

// Drops a drive prefix and turns backslashes round: "C:\dati\a.txt" becomes "/dati/a.txt", while
// "C:a.txt" becomes the relative "a.txt". Case is left alone.
void DosNameToPath(const char* name, char* out, unsigned out_size) {
    if (out_size == 0) return;
    const char* p = name;
    if (((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':') p += 2;
    unsigned i = 0;
    for (; *p && i + 1 < out_size; ++p) out[i++] = (*p == '\\') ? '/' : *p;
    out[i] = 0;
}

// Accepts relative names without a drive: "dati\a.txt" passes, "\a.txt" and "..\a.txt" do not.
bool IsSafeTerminalName(const char* name) {
    if (!name || !*name) return false;
    if (((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')) && name[1] == ':')
        return false;
    char path[kPathMax];
    DosNameToPath(name, path, sizeof path);
    // The path would have been cut, and the checks below would see only part of the name.
    if (std::strlen(name) >= sizeof path) return false;
    if (path[0] == '/') return false;
    // No component may be "..".
    const char* c = path;
    while (*c) {
        const char* end = std::strchr(c, '/');
        size_t len = end ? size_t(end - c) : std::strlen(c);
        // Only a component that is exactly ".." is refused; "a..b" passes.
        if (len == 2 && c[0] == '.' && c[1] == '.') return false;
        if (!end) break;
        c = end + 1;
    }
    return true;
}

void FileHandle::Close() {
    if (fd_ < 0) return;
    int err = errno;
    FileSys.close(fd_);
    fd_ = -1;
    errno = err;
}

FileHandle OpenRegularFile(const char* path, int flags, struct stat* st, mode_t mode, FileScope scope) {
    // Non-blocking so that a FIFO in a file's place cannot hang the open.
    FileHandle f(OpenIn(path, flags | O_CLOEXEC | O_NONBLOCK, mode, scope));
    if (!f.is_open()) return f;
    struct stat own;
    if (!st) st = &own;
    if (FileSys.fstat(f.fd(), st) != 0) {
        f.Close();
        return f;
    }
    if (!S_ISREG(st->st_mode)) {
        f.Close();
        errno = S_ISDIR(st->st_mode) ? EISDIR : EINVAL;
        return f;
    }
    return f;
}

FileHandle OpenNamedFile(char* name, int flags, struct stat* st, mode_t mode, FileScope scope) {
    Path p = Prepare(name);
    return OpenRegularFile(p.s, flags, st, mode, scope);
}

long FileLength(int fd) {
    struct stat st;
    if (fd < 0 || FileSys.fstat(fd, &st) != 0) return -1;
    return long(st.st_size);
}

long ReadFull(int fd, void* buf, size_t n, uint64_t pos) {
    char* out = static_cast<char*>(buf);
    size_t got = 0;
    while (got < n) {
        ssize_t r = FileSys.pread(fd, out + got, n - got, off_t(pos + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        got += size_t(r);
    }
    return long(got);
}

bool WriteFull(int fd, const void* buf, size_t n, uint64_t pos) {
    const char* in = static_cast<const char*>(buf);
    while (n > 0) {
        ssize_t w = FileSys.pwrite(fd, in, n, off_t(pos));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) {
            errno = ENOSPC;
            return false;
        }
        in += w;
        n -= size_t(w);
        pos += uint64_t(w);
    }
    return true;
}

bool TruncateFile(int fd, uint64_t len) { return FileSys.ftruncate(fd, off_t(len)) == 0; }

bool SyncFile(int fd) { return FileSys.fsync(fd) == 0; }

bool DataSyncFile(int fd) { return FileSys.fdatasync(fd) == 0; }

bool SyncDirOf(const char* path) {
    std::string dir(path);
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos) dir = ".";
    else dir.resize(slash == 0 ? 1 : slash);
    FileHandle d(FileSys.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    return d.is_open() && FileSys.fsync(d.fd()) == 0;
}

bool DataSyncNamedFile(char* name, FileScope scope) {
    Path p = Prepare(name);
    FileHandle f = OpenRegularFile(p.s, O_RDONLY, nullptr, 0, scope);
    return f.is_open() && DataSyncFile(f.fd());
}

bool StatNamedFile(char* name, struct stat* st) {
    Path p = Prepare(name);
    return StatPath(p.s, st);
}

bool SyncDirOfNamed(char* name) {
    Path p = Prepare(name);
    return SyncDirOf(p.s);
}

bool StatPath(const char* path, struct stat* st) { return FileSys.stat(path, st) == 0; }

bool LinkStatPath(const char* path, struct stat* st) { return FileSys.lstat(path, st) == 0; }

bool RemovePath(const char* path) { return FileSys.unlink(path) == 0; }

bool RenamePath(const char* from, const char* to) { return FileSys.rename(from, to) == 0; }

bool RemoveDirPath(const char* path) { return FileSys.rmdir(path) == 0; }

bool StaysInWorkDir(const char* name) {
    std::string folded(name);
    Path p = Prepare(folded.data());
    return ResolvesBeneath(p.s);
}

FileHandle OpenFileHandle(char* NomeFile, int mode, FileScope scope, struct stat* st) {
    Path p = Prepare(NomeFile);
    return OpenPathInMode(p.s, mode, scope, st);
}

int OpenFile(char* NomeFile, int mode, FileScope scope) { return OpenFileHandle(NomeFile, mode, scope).Release(); }

long ReadAt(int hfile, char* buf, long n, long offset) {
    if (n < 0 || offset < 1) return -1;
    return ReadFull(hfile, buf, size_t(n), uint64_t(offset - 1));
}

void CloseFile(int hfile) { FileHandle(hfile).Close(); }

int FileExist(char* file, FileScope scope) {
    Path p = Prepare(file);
    return IsRegularFile(p.s, scope) ? 1 : 0;
}

void CreateFile(char* NomeFile, FileScope scope) {
    Path p = Prepare(NomeFile);
    FileHandle(OpenIn(p.s, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644, scope));
}

std::string MappedName(char* name) { return Prepare(name).s; }

int DeleteFile(char* NomeFile, FileScope scope) {
    Path p = Prepare(NomeFile);
    bool removed = scope == FileScope::WorkDir ? FileSys.unlink_beneath(p.s) == 0 : RemovePath(p.s);
    return removed ? 0 : -1;
}

int TruncFile(char* FileDaTroncare, long LongOffset, FileScope scope) {
    Path p = Prepare(FileDaTroncare);
    if (LongOffset < 0) return 1;
    FileHandle f = OpenPathInMode(p.s, OF_READWRITE_EXCLUSIVE, scope);
    if (!f.is_open()) return 1;
    return TruncateFile(f.fd(), uint64_t(LongOffset)) ? 0 : 1;
}

long LenOfFile(int hfile) { return FileLength(hfile); }

int ReadFromFile(char* file, char* Line, long offset, long NumCar, FileScope scope) {
    Path p = Prepare(file);
    struct stat st;
    FileHandle f = OpenPathInMode(p.s, OF_READ_DENYWRITE, scope, &st);  // the length from the open's fstat
    if (!f.is_open()) return -1;
    long len = long(st.st_size);
    if (offset < 1 || offset > len + 1 || NumCar < 0) return -1;
    if (offset == len + 1) {
        Line[0] = 0;
        return 0;
    }
    long want = NumCar < len - offset + 1 ? NumCar : len - offset + 1;
    long got = ReadFull(f.fd(), Line, size_t(want), uint64_t(offset - 1));
    return got < 0 ? -1 : int(got);
}

int WriteToFile(char* file, const char* linea, long offset, int NumCar, FileScope scope) {
    Path p = Prepare(file);
    // Made only when missing: the open tells, without a look beforehand.
    struct stat st;
    FileHandle f = OpenPathInMode(p.s, OF_READWRITE_DENYWRITE, scope, &st);
    if (!f.is_open() && errno == ENOENT) {
        CreateFile(file, scope);
        f = OpenPathInMode(p.s, OF_READWRITE_DENYWRITE, scope, &st);
    }
    if (!f.is_open()) return 1;
    long len = long(st.st_size);
    if (offset < 1 || offset > len + 1 || NumCar < 0) {
        errno = EINVAL;  // told apart from a file that fails
        return 1;
    }
    // A short or failed write is reported, unlike a silent loss.
    return WriteFull(f.fd(), linea, size_t(NumCar), uint64_t(offset - 1)) ? 0 : 1;
}

int FindFirst(char* file) {
    FindFile_Name[0] = 0;
    ffblk = Search{};
    char path[kPathMax];
    DosNameToPath(file, path, sizeof path);
    const char* slash = std::strrchr(path, '/');
    if (slash) {
        ffblk.dir.assign(path, size_t(slash - path) + 1);
        ffblk.pattern = slash + 1;
    } else {
        ffblk.dir = "./";
        ffblk.pattern = path;
    }
    DIR* d = FileSys.opendir(ffblk.dir.c_str());
    if (!d) return 0;
    while (dirent* e = FileSys.readdir(d)) {
        if (e->d_name[0] == '.') continue;  // hidden files are not listed
        if (std::strlen(e->d_name) >= FindFile_Name.size()) continue;  // would not fit: never report a cut name
        if (!WildMatch(ffblk.pattern.c_str(), e->d_name)) continue;
        if (!IsRegularFile((ffblk.dir + e->d_name).c_str())) continue;
        ffblk.names.push_back(e->d_name);
    }
    FileSys.closedir(d);
    return ReportNext();
}

int FindNext() { return ReportNext(); }

}  // namespace zarn::util
