/*
 * Stands in for the file work behind one served request, so that its cost can be timed as a floor.
 * OpenWorkFiles creates the files once and leaves their descriptors in WorkFiles; DoRequestWork
 * then reuses them for each request, logging the text first and making only the calls RequestWork
 * asks for. The frame counter in WorkFiles numbers the log lines and also picks the file offsets.
 */
#include "request_work.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

constexpr size_t StatusRecord = 1537, ShadowRecord = 1549, Terminals = 80;

bool MakeFile(const std::string& path, size_t size, int& fd, int flags = O_RDWR) {
    fd = ::open(path.c_str(), flags | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return fd >= 0 && ftruncate(fd, off_t(size)) == 0;
}

// The n-th piece of LEN bytes of a file of SIZE, so that a series walks
// through the file as the driver's does.
off_t PieceAt(unsigned long n, size_t len, size_t size) {
    // Keeps the modulo below from dividing by zero or wrapping. With len 100 and size 1000, n = 8
    // gives 800 and n = 9 wraps to 0, so a piece never runs past the end.
    if (len >= size) return 0;
    return off_t((n * len) % (size - len));
}

// An error (-1) and a short transfer both count as failure.
bool Full(ssize_t got, size_t want) { return got == ssize_t(want); }

}  // namespace

bool OpenWorkFiles(const std::string& dir, const std::string& config, const std::string& data, WorkFiles& f) {
    f.config = config;
    f.data_size = data.size();
    if (!MakeFile(dir + "/data", 0, f.data) || !Full(pwrite(f.data, data.data(), data.size(), 0), data.size()))
        return false;
    f.log = ::open((dir + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    return f.log >= 0 && MakeFile(dir + "/image", data.size(), f.image) &&
           MakeFile(dir + "/status", StatusRecord * Terminals, f.status) && MakeFile(dir + "/shadow", ShadowRecord, f.shadow);
}

bool DoRequestWork(const RequestWork& w, WorkFiles& f, int line, const unsigned char* text, size_t len) {
    // The Rx line, control bytes shown as the log shows them.
    char out[4200];
    size_t n = size_t(std::snprintf(out, sizeof out, "Rx #%lu  [%i]: <", ++f.frames, len > 0 ? text[0] - '0' : -1));
    // The margin of 8 holds one escape of four characters with its terminator, then the closing
    // two bytes; longer text is cut.
    for (size_t i = 0; i < len && n + 8 < sizeof out; i++) {
        if (text[i] < 0x20) n += size_t(std::snprintf(out + n, sizeof out - n, "<%02u>", unsigned(text[i])));
        else out[n++] = char(text[i]);
    }
    out[n++] = '>';
    out[n++] = '\n';
    if (!Full(write(f.log, out, n), n)) return false;

    static char buf[8192];
    unsigned long k = f.frames;
    if (w.config_stat) {
        struct stat st;
        if (stat(f.config.c_str(), &st) != 0) return false;
    }
    // A piece the buffer cannot hold fails the floor rather than be left out.
    if (w.data_read > sizeof buf || w.image_read > sizeof buf || w.file_write > sizeof buf) return false;
    if (w.data_read > 0 && !Full(pread(f.data, buf, w.data_read, PieceAt(k, w.data_read, f.data_size)), w.data_read))
        return false;
    if (w.image_read > 0 &&
        !Full(pread(f.image, buf, w.image_read, PieceAt(k, w.image_read, f.data_size)), w.image_read))
        return false;
    if (w.file_write > 0 &&
        (!Full(pwrite(f.image, buf, w.file_write, PieceAt(k, w.file_write, f.data_size)), w.file_write) ||
         fdatasync(f.image) != 0))
        return false;
    if (w.status_update) {
        // Request 81 lands on slot 1, offset 1537.
        off_t at = off_t((k % Terminals) * StatusRecord);
        buf[0] = char(k);
        // The shadow is synced before the record is touched, so an interrupted record write leaves
        // a complete shadow on disk.
        if (!Full(pwrite(f.shadow, buf, ShadowRecord, 0), ShadowRecord) || fdatasync(f.shadow) != 0 ||
            !Full(pwrite(f.status, buf, StatusRecord, at), StatusRecord) || fdatasync(f.status) != 0)
            return false;
    }
    int queued = 0;
    return !w.note_input || ioctl(line, FIONREAD, &queued) == 0;
}
