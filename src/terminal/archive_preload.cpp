// "Z.": the preload file of the terminal's program group, in chunks of 255
// bytes from the position the terminal names. The first chunk is led by the
// byte 0x03 and so carries 254 bytes of the file.
#include "terminal/archive_private.h"

#include "status/status_file.h"
#include "link/stuff.h"
#include "util/files.h"
#include "core/log_print.h"

#include <cstring>


namespace zarn::terminal {

int FunzPrecarica(char* Tx, TipoParamArray& Param) {
    Tx[0] = ArcReplyFailed;
    Tx[1] = 0;
    long p = ArcRequestNumber(Param[0].data());

    // The name comes from the configuration, not from the terminal: it may
    // name a file anywhere, as the program group says.
    std::array<char, 86> nome;
    CopyArcName(nome.data(), status::FileStatusRec.FileOb3.data());

    int len;
    if (p == 1) {
        LineaArcVud[0] = ArcFirstChunk;
        int c = util::ReadFromFile(nome.data(), LineaArcVud.data() + 1, 1, 254);
        len = c < 0 ? -1 : c + 1;
    } else {
        len = util::ReadFromFile(nome.data(), LineaArcVud.data(), p, 255);
    }
    if (len < 0) {
        core::PrintVideo(14, nome.data(), LOG_ERR);
        return 1;
    }

    // Program bytes go as they are: no record endings to fold.
    link::tx_stuff_status.restart = 1;
    link::tx_stuff_status.len_buffer = static_cast<uint16_t>(len);
    link::tx_stuff_status.compress_termi = 0;
    link::Stuff(Tx, LineaArcVud.data(), 255);
    link::tx_stuff_status.compress_termi = 1;

    std::strcpy(status::FileStatusRec.Funzione.data(), "Z.");
    return 0;
}

}  // namespace zarn::terminal
