// "X.": a whole archive as a byte stream, 255 bytes a chunk from the position
// the terminal names, mirrored into the terminal's image of the archive.
#include "terminal/archive_private.h"

#include "status/status_file.h"
#include "link/stuff.h"
#include "terminal/firmware.h"
#include "util/files.h"
#include "util/write_ahead_log.h"
#include "core/log_print.h"
#include "util/strings.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>


namespace zarn::terminal {

namespace {

// Opens an archive or image file as the file helpers do for a terminal's
// names (the name folded in place and mapped, beneath the working
// directory, an ordinary file only) and gives its length from the same
// descriptor.
util::FileHandle OpenArcFile(char* name, int flags, long* len, struct stat* st) {
    util::FileHandle f = OpenNamedFile(name, flags, st, 0644, util::FileScope::WorkDir);
    *len = f.is_open() ? long(st->st_size) : 0;
    return f;
}

// Reads the chunk at position p (from 1) of the open archive of len bytes
// into LineaArcVud: up to 255 bytes, and when they stop inside a record's
// end 0x40 CR LF, the one or two bytes that complete it. Returns the count,
// 0 at the end (p just past the last byte), -1 when the archive cannot be
// read or p lies beyond its end.
int ReadChunk(int fd, long len, long p) {
    if (p < 1 || p > len + 1) return -1;
    char* chunk = LineaArcVud.data();
    // The chunk and the two bytes after it in one read.
    long want = std::min(len - p + 1, 257L);
    long got = util::ReadFull(fd, chunk, size_t(want), uint64_t(p - 1));
    if (got < 0) return -1;
    if (got == 0) chunk[0] = 0;
    int c = int(std::min(got, 255L));
    const long extra = got - c;
    if (c >= 1 && chunk[c - 1] == 0x40) {
        if (extra >= 2 && chunk[c] == '\r' && chunk[c + 1] == '\n') c += 2;
    } else if (c >= 2 && chunk[c - 2] == 0x40 && chunk[c - 1] == '\r') {
        if (extra >= 1 && chunk[c] == '\n') c += 1;
    }
    return c;
}

// What was sent goes into the image at the chunk's position, and the image
// ends right after it. An image shorter than the position (deleted or cut
// meanwhile) is left alone rather than filled with bytes never sent. False
// (errno set) when the image would not take the bytes or its new length.
bool MirrorIntoImage(int img, long img_len, long p, const char* bytes, int n) {
    if (p - 1 > img_len) return true;
    uint64_t end = uint64_t(p - 1) + uint64_t(n);
    if (!util::WriteFull(img, bytes, size_t(n), uint64_t(p - 1))) return false;
    util::LogNamedWrite(FileAgg.data(), util::FileScope::WorkDir, uint64_t(p - 1), bytes, size_t(n));
    // Cut only what lies beyond: up to end the write itself set the length.
    if (img_len <= long(end)) return true;
    if (!util::TruncateFile(img, end)) return false;
    util::LogNamedTruncate(FileAgg.data(), util::FileScope::WorkDir, end);
    return true;
}

}  // namespace

int FunzCaricoTotale(char* Tx, TipoParamArray& Param, int NumeroTerminale) {
    Tx[0] = ArcReplyFailed;
    Tx[1] = 0;
    long p = ArcRequestNumber(Param[0].data());

    // A chunk of a series under way checks its names by opening its files
    // (see OpenArcChecked); the first request checks them as it starts.
    util::FileHandle arc, img;
    struct stat arc_st{}, img_st{};
    int arc_err = 0, img_err = 0;
    if (Param[1][0] == 0) {
        if (ResumeArcSeriesOpen(Tx, "X.", arc, &arc_st, &arc_err)) return 1;
        if (GetNomeFileAgg(FileCarico.data(), FileAgg.data(), NumeroTerminale)) return RefuseArcName(FileCarico.data());
        if (OpenArcChecked(FileAgg.data(), O_RDWR, img, &img_st, &img_err)) return 1;
    } else {
        if (StartArcSeries(Param[1].data(), NumeroTerminale)) return 1;
        if (GetNomeFileAgg(FileCarico.data(), FileAgg.data(), NumeroTerminale)) return RefuseArcName(FileCarico.data());
        if (CheckArcName(FileAgg.data())) return 1;
        // A global load from the start rebuilds the image.
        if (util::DeleteFile(FileAgg.data(), util::FileScope::WorkDir) == 0) util::LogNamedRemove(FileAgg.data(), util::FileScope::WorkDir);
        arc = util::OpenNamedFile(FileCarico.data(), O_RDONLY, &arc_st, 0644, util::FileScope::WorkDir);
    }

    // The image is made when missing, even if the archive then cannot be read.
    // One that cannot be opened is logged and the chunk goes out all the
    // same; the terminal's image is then only what W. finds differing.
    long img_len = long(img_st.st_size);
    if (!img.is_open()) {
        img = OpenArcFile(FileAgg.data(), O_RDWR | O_CREAT, &img_len, &img_st);
        if (img.is_open()) util::LogNamedCreate(FileAgg.data(), util::FileScope::WorkDir);
    }
    if (!img.is_open()) FirmLoadError(NumeroTerminale, "apertura fallita", FileAgg.data(), errno);

    int c = arc.is_open() ? ReadChunk(arc.fd(), long(arc_st.st_size), p) : -1;
    if (c < 0) {
        core::PrintVideo(14, FileCarico.data(), LOG_ERR);
        return 1;
    }

    if (c == 0) {
        // Past the last byte: the archive is complete.
        Tx[0] = ArcReplyEnd;
        Tx[1] = 0;
    } else {
        link::tx_stuff_status.restart = 1;
        link::tx_stuff_status.len_buffer = static_cast<uint16_t>(c);
        link::tx_stuff_status.compress_termi = 1;
        // Bytes that did not fit the reply are asked for again by the
        // terminal; the image takes only what went out.
        int sent = link::Stuff(Tx, LineaArcVud.data(), 255);
        // The chunk goes into the image and into the request's entry of the
        // log (with a new image's making), durable before the terminal takes
        // it: a power cut never leaves the image behind what the terminal has.
        if (img.is_open() && !MirrorIntoImage(img.fd(), img_len, p, LineaArcVud.data(), sent)) {
            // The terminal must not take a chunk its image does not hold: it
            // asks for the same position again.
            FirmLoadError(NumeroTerminale, "scrittura fallita", FileAgg.data(), errno);
            Tx[0] = ArcReplyFailed;
            Tx[1] = 0;
            return 1;
        }
    }
    std::strcpy(status::FileStatusRec.Funzione.data(), "X.");
    return 0;
}

}  // namespace zarn::terminal
