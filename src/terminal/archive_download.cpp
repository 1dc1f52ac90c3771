// "V.": a file sent by the terminal in packed pieces, stored under its name
// with ".S" and the terminal number for the PC application. The head names
// the file and carries the first piece; each body carries the next.
#include "terminal/archive_private.h"

#include "status/status_file.h"
#include "link/stuff.h"
#include "terminal/firmware.h"
#include "util/files.h"
#include "util/write_ahead_log.h"
#include "util/strings.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>


namespace zarn::terminal {

// The piece is in the file, on disk: 0x18.
static int PieceStored(char* Tx) {
    Tx[0] = ArcReplyEnd;
    Tx[1] = 0;
    std::strcpy(status::FileStatusRec.Funzione.data(), "V.");
    return 0;
}

int FunzScarico(char* Tx, TipoParamArray& Param, int NumeroTerminale) {
    Tx[0] = ArcReplyFailed;
    Tx[1] = 0;
    long p = ArcRequestNumber(Param[0].data());
    if (Param[1][0] == 0) return 1;

    const char* packed;
    // A body opens the file it continues at once; the open checks its name
    // (see OpenArcChecked). The head checks the name as it starts the file.
    util::FileHandle f;
    struct stat st{};
    int open_err = 0;
    if (Param[2][0] == 0 && IsParamNotEmpty > 2) {
        if (std::strcmp(status::FileStatusRec.Funzione.data(), "V.") != 0) {
            Tx[1] = ArcReplyFailed;
            Tx[2] = 0;
            return 1;
        }
        CopyArcName(FileScarico.data(), status::FileStatusRec.File.data());
        if (OpenArcChecked(FileScarico.data(), O_RDWR, f, &st, &open_err)) return 1;
        packed = Param[1].data();
    } else {
        if (GetNomeFileScarico(Param[1].data(), FileScarico.data(), NumeroTerminale))
            return RefuseArcName(Param[1].data());
        util::ToLower(FileScarico.data());
        if (CheckArcName(FileScarico.data())) return 1;
        CopyArcName(status::FileStatusRec.File.data(), FileScarico.data());
        packed = Param[2].data();
        // A download from the start replaces an earlier file.
        if (p == 1 && DeleteFile(FileScarico.data(), util::FileScope::WorkDir) == 0)
            util::LogNamedRemove(FileScarico.data(), util::FileScope::WorkDir);
    }

    link::rx_stuff_status.restart = 1;
    link::rx_stuff_status.len_buffer = 2650;
    int n = link::UnStuff(LineaArcVud.data(), packed);

    if (f.is_open()) {
        // The file is there: the piece goes in through the same descriptor.
        const long len = long(st.st_size);
        errno = 0;
        bool ok = p >= 1 && p <= len + 1 && n >= 0;
        if (!ok) return 1;  // a position past the end is the terminal's mistake
        ok = util::WriteFull(f.fd(), LineaArcVud.data(), size_t(n), uint64_t(p - 1));
        if (ok) util::LogNamedWrite(FileScarico.data(), util::FileScope::WorkDir, uint64_t(p - 1), LineaArcVud.data(), size_t(n));
        if (!ok) {
            if (errno != EINVAL) FirmDownloadError(NumeroTerminale, FileScarico.data(), "scrittura fallita", errno);
            return 1;
        }
        return PieceStored(Tx);
    }

    // Only a download from the start may create the file: a piece for a
    // later position of a missing file would leave an empty file behind.
    const bool made = !util::FileExist(FileScarico.data(), util::FileScope::WorkDir);
    if (p != 1 && made) return 1;
    errno = 0;
    // 0x18 tells the terminal the piece is stored: it is in the request's
    // entry of the log, durable before the reply, and so is the file's
    // making when the piece made (or replaced) it.
    if (WriteToFile(FileScarico.data(), LineaArcVud.data(), p, n, util::FileScope::WorkDir)) {
        // A position past the end is the terminal's mistake; anything else
        // is a file that would not take the piece, and the terminal sends it
        // again.
        if (errno != EINVAL) FirmDownloadError(NumeroTerminale, FileScarico.data(), "scrittura fallita", errno);
        return 1;
    }
    if (made) util::LogNamedCreate(FileScarico.data(), util::FileScope::WorkDir);
    util::LogNamedWrite(FileScarico.data(), util::FileScope::WorkDir, uint64_t(p - 1), LineaArcVud.data(), size_t(n));
    return PieceStored(Tx);
}

}  // namespace zarn::terminal
