// File helpers on POSIX descriptors. Each call opens, works and closes.
#include "util/files.h"

#include "util/open_beneath.h"
#include "util/strings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr unsigned kPathMax = 512;

struct Path {
    char s[kPathMax];
};

// Folds the caller's name in place and maps it to a Linux path.
Path Prepare(char* name) {
    ToLower(name);
    Path p;
    DosNameToPath(name, p.s, sizeof p.s);
    return p;
}

int OpenIn(const char* path, int flags, mode_t mode, FileScope scope) {
    if (scope == FileScope::WorkDir) return OpenBeneath(path, flags, mode);
    return open(path, flags, mode);
}

bool IsRegularFile(const char* path, FileScope scope = FileScope::Anywhere) {
    struct stat st;
    if (scope == FileScope::Anywhere) return stat(path, &st) == 0 && S_ISREG(st.st_mode);
    int fd = OpenBeneath(path, O_PATH);
    if (fd < 0) return false;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    return regular;
}

int OpenPath(const char* path, int mode, FileScope scope = FileScope::Anywhere) {
    int flags = O_CLOEXEC;
    switch (mode) {
    case OF_READ_DENYWRITE: flags |= O_RDONLY; break;
    case OF_WRITE_DENYWRITE: flags |= O_WRONLY; break;
    case OF_READWRITE_DENYWRITE:
    case OF_READWRITE_EXCLUSIVE: flags |= O_RDWR; break;
    default: return -1;
    }
    // Non-blocking so that a FIFO in a file's place cannot hang the open;
    // only ordinary files are taken.
    int fd = OpenIn(path, flags | O_NONBLOCK, 0, scope);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    // Advisory sharing; a lock held elsewhere does not stop the open.
    flock(fd, (mode == OF_READWRITE_EXCLUSIVE ? LOCK_EX : LOCK_SH) | LOCK_NB);
    return fd;
}

// Writes all of buf at pos, completing short writes.
bool PwriteAll(int fd, const char* buf, size_t n, off_t pos) {
    while (n > 0) {
        ssize_t w = pwrite(fd, buf, n, pos);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        buf += w;
        n -= size_t(w);
        pos += w;
    }
    return true;
}

ssize_t PreadAll(int fd, char* buf, size_t n, off_t pos) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, buf + got, n - got, pos + off_t(got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        got += size_t(r);
    }
    return ssize_t(got);
}

// Case-blind wildcard match: '*' any run, '?' any one character.
bool WildMatch(const char* pat, const char* name) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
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
    return *pat == 0;
}

struct Search {
    std::string dir;
    std::string pattern;
    std::vector<std::string> names;
    size_t next = 0;
};
Search ffblk;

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

void DosNameToPath(const char* name, char* out, unsigned out_size) {
    if (out_size == 0) return;
    const char* p = name;
    if (((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':') p += 2;
    unsigned i = 0;
    for (; *p && i + 1 < out_size; ++p) out[i++] = (*p == '\\') ? '/' : *p;
    out[i] = 0;
}

bool IsSafeTerminalName(const char* name) {
    if (!name || !*name) return false;
    if (((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')) && name[1] == ':')
        return false;
    char path[kPathMax];
    DosNameToPath(name, path, sizeof path);
    if (std::strlen(name) >= sizeof path) return false;
    if (path[0] == '/') return false;
    // No component may be "..".
    const char* c = path;
    while (*c) {
        const char* end = std::strchr(c, '/');
        size_t len = end ? size_t(end - c) : std::strlen(c);
        if (len == 2 && c[0] == '.' && c[1] == '.') return false;
        if (!end) break;
        c = end + 1;
    }
    return true;
}

bool StaysInWorkDir(const char* name) {
    std::string folded(name);
    Path p = Prepare(folded.data());
    return ResolvesBeneath(p.s);
}

int OpenFile(char* NomeFile, int mode, FileScope scope) {
    Path p = Prepare(NomeFile);
    return OpenPath(p.s, mode, scope);
}

long ReadAt(int hfile, char* buf, long n, long offset) {
    if (n < 0 || offset < 1) return -1;
    return long(PreadAll(hfile, buf, size_t(n), off_t(offset - 1)));
}

void CloseFile(int hfile) {
    if (hfile >= 0) close(hfile);
}

int FileExist(char* file, FileScope scope) {
    Path p = Prepare(file);
    return IsRegularFile(p.s, scope) ? 1 : 0;
}

void CreateFile(char* NomeFile, FileScope scope) {
    Path p = Prepare(NomeFile);
    int fd = OpenIn(p.s, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644, scope);
    if (fd >= 0) close(fd);
}

void DeleteFile(char* NomeFile, FileScope scope) {
    Path p = Prepare(NomeFile);
    if (scope == FileScope::WorkDir)
        UnlinkBeneath(p.s);
    else
        unlink(p.s);
}

int TruncFile(char* FileDaTroncare, long LongOffset, FileScope scope) {
    Path p = Prepare(FileDaTroncare);
    if (LongOffset < 0) return 1;
    int fd = OpenPath(p.s, OF_READWRITE_EXCLUSIVE, scope);
    if (fd < 0) return 1;
    int rc = ftruncate(fd, off_t(LongOffset)) == 0 ? 0 : 1;  // extension is zero-filled
    close(fd);
    return rc;
}

long LenOfFile(int hfile) {
    off_t end = lseek(hfile, 0, SEEK_END);
    return end < 0 ? -1 : long(end);
}

int ReadFromFile(char* file, char* Line, long offset, long NumCar, FileScope scope) {
    Path p = Prepare(file);
    int fd = OpenPath(p.s, OF_READ_DENYWRITE, scope);
    if (fd < 0) return -1;
    long len = LenOfFile(fd);
    if (len < 0 || offset < 1 || offset > len + 1 || NumCar < 0) {
        close(fd);
        return -1;
    }
    if (offset == len + 1) {
        Line[0] = 0;
        close(fd);
        return 0;
    }
    long want = NumCar < len - offset + 1 ? NumCar : len - offset + 1;
    ssize_t got = PreadAll(fd, Line, size_t(want), off_t(offset - 1));
    close(fd);
    return got < 0 ? -1 : int(got);
}

int WriteToFile(char* file, const char* linea, long offset, int NumCar, FileScope scope) {
    Path p = Prepare(file);
    if (!IsRegularFile(p.s, scope)) CreateFile(file, scope);
    int fd = OpenPath(p.s, OF_READWRITE_DENYWRITE, scope);
    if (fd < 0) return 1;
    long len = LenOfFile(fd);
    if (len < 0 || offset < 1 || offset > len + 1 || NumCar < 0) {
        close(fd);
        return 1;
    }
    // A short or failed write is reported, unlike a silent loss.
    bool ok = PwriteAll(fd, linea, size_t(NumCar), off_t(offset - 1));
    close(fd);
    return ok ? 0 : 1;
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
    DIR* d = opendir(ffblk.dir.c_str());
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;  // hidden files are not listed
        if (std::strlen(e->d_name) >= FindFile_Name.size()) continue;  // would not fit: never report a cut name
        if (!WildMatch(ffblk.pattern.c_str(), e->d_name)) continue;
        if (!IsRegularFile((ffblk.dir + e->d_name).c_str())) continue;
        ffblk.names.push_back(e->d_name);
    }
    closedir(d);
    return ReportNext();
}

int FindNext() { return ReportNext(); }
