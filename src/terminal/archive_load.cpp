// "X.": a whole archive as a byte stream, 255 bytes a chunk from the position
// the terminal names, mirrored into the terminal's image of the archive.
#include "terminal/archive.h"

#include "config/status_file.h"
#include "link/stuff.h"
#include "util/files.h"
#include "util/log_print.h"
#include "util/strings.h"

#include <unistd.h>

#include <cstring>

namespace {

// Keeps a record ending 0x40 CR LF whole: when the chunk stops inside one,
// the one or two missing bytes are read and added if they complete it.
int CompleteRecordEnd(char* archive, long p, int c) {
    char* chunk = LineaArcVud.data();
    const char* rest = nullptr;
    int want = 0;
    if (c >= 1 && chunk[c - 1] == 0x40) {
        rest = "\r\n";
        want = 2;
    } else if (c >= 2 && chunk[c - 2] == 0x40 && chunk[c - 1] == '\r') {
        rest = "\n";
        want = 1;
    }
    if (want == 0) return c;
    char more[3];
    if (ReadFromFile(archive, more, p + c, want) == want && std::memcmp(more, rest, want) == 0) {
        std::memcpy(chunk + c, more, want);
        c += want;
    }
    return c;
}

// What was sent goes into the image at the chunk's position, and the image
// ends right after it. An image shorter than the position (deleted or cut
// meanwhile) is left alone rather than filled with bytes never sent.
void MirrorIntoImage(int img, long p, const char* bytes, int n) {
    if (img < 0) return;
    long len = LenOfFile(img);
    if (len < 0 || p - 1 > len) return;
    long pos = p - 1;
    while (n > 0) {
        ssize_t w = pwrite(img, bytes, n, pos);
        if (w <= 0) return;
        bytes += w;
        n -= static_cast<int>(w);
        pos += w;
    }
    if (ftruncate(img, pos) != 0) return;
}

}  // namespace

int FunzCaricoTotale(char* Tx, TipoParamArray& Param, int NumeroTerminale) {
    Tx[0] = ArcReplyFailed;
    Tx[1] = 0;
    long p = ArcRequestNumber(Param[0].data());

    if (Param[1][0] == 0) {
        if (std::strcmp(FileStatusRec.Funzione.data(), "X.") != 0) {
            Tx[1] = ArcReplyFailed;
            Tx[2] = 0;
            return 1;
        }
        if (CheckArcName(FileStatusRec.File.data())) return 1;
        CopyArcName(FileCarico.data(), FileStatusRec.File.data());
        if (GetNomeFileAgg(FileCarico.data(), FileAgg.data(), NumeroTerminale)) return RefuseArcName(FileCarico.data());
    } else {
        if (GetNomeFileCarico(Param[1].data(), FileCarico.data(), NumeroTerminale))
            return RefuseArcName(Param[1].data() + 1);
        ToLower(FileCarico.data());
        if (CheckArcName(FileCarico.data())) return 1;
        if (!FileExist(FileCarico.data())) return 1;
        CopyArcName(FileStatusRec.File.data(), FileCarico.data());
        if (GetNomeFileAgg(FileCarico.data(), FileAgg.data(), NumeroTerminale)) return RefuseArcName(FileCarico.data());
        // A global load from the start rebuilds the image.
        if (FileExist(FileAgg.data())) DeleteFile(FileAgg.data());
    }

    if (!FileExist(FileAgg.data())) CreateFile(FileAgg.data());
    int img = OpenFile(FileAgg.data(), OF_READWRITE_DENYWRITE);

    int c = ReadFromFile(FileCarico.data(), LineaArcVud.data(), p, 255);
    if (c < 0) {
        PrintVideo(14, FileCarico.data());
        CloseFile(img);
        return 1;
    }
    c = CompleteRecordEnd(FileCarico.data(), p, c);

    if (c == 0) {
        // Past the last byte: the archive is complete.
        Tx[0] = ArcReplyEnd;
        Tx[1] = 0;
    } else {
        tx_stuff_status.restart = 1;
        tx_stuff_status.len_buffer = static_cast<uint16_t>(c);
        tx_stuff_status.compress_termi = 1;
        // Bytes that did not fit the reply are asked for again by the
        // terminal; the image takes only what went out.
        int sent = Stuff(Tx, LineaArcVud.data(), 255);
        MirrorIntoImage(img, p, LineaArcVud.data(), sent);
    }
    CloseFile(img);
    std::strcpy(FileStatusRec.Funzione.data(), "X.");
    return 0;
}
