// The firmware dialogue: buffers, dispatch and the helpers its branches share.
#include "terminal/firmware_private.h"

#include "status/status_file.h"
#include "core/log_print.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace zarn::terminal {

// Routes a terminal request by its first letter to the preload, load or download branch and
// supplies what these share. Buffers and file handles are globals, so two requests must not
// overlap. Progress between requests sits in FileStatusRec, where FirmRecord and SetFirmRecord
// split the record number over two fields.
std::array<char, FirmBufSize> t{};
std::array<char, 716> t1{};
std::array<char, FirmBufSize> PCFRIGA{};
std::array<char, FirmBufSize> IMGFRIGA{};
std::array<char, FirmBufSize> Riga{};
std::array<char, FirmBufSize> PCFile{};
uint32_t dimensione_file_pc = 0;
uint32_t dimensione_file_img = 0;
long tempo1 = 0, tempo2 = 0;
int HandlePcFile = -1, HandleImgFile = -1;

uint32_t FirmRecord() {
    const auto& b = status::FileStatusRec.BufAgg;
    uint32_t high = 0;
    if (b[0] == 0 && b[3] == 'H') high = uint32_t((unsigned char)b[1]) | uint32_t((unsigned char)b[2]) << 8;
    return high << 16 | status::FileStatusRec.PCFrec;
}

void SetFirmRecord(uint32_t rec) {
    auto& b = status::FileStatusRec.BufAgg;
    status::FileStatusRec.PCFrec = uint16_t(rec);
    uint32_t high = rec >> 16;
    if (b[0] != 0) return;  // a text is waiting: nothing may go behind it
    if (high) {
        b[1] = char(high & 0xFF);
        b[2] = char(high >> 8);
        b[3] = 'H';
    } else if (b[3] == 'H') {
        b[1] = b[2] = b[3] = 0;
    }
}

void FirmLog(int level, int priority, const char* format, ...) {
    char text[1200];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    std::snprintf(core::Stampa.data(), core::Stampa.size(), "\r\n\t%s\r\n", text);
    core::aprintf(level, priority);
}

void FirmReply(const char* text) { std::snprintf(t.data(), t.size(), "%s", text); }

int gest_firmware(int nterm, int npro, const char* r) {
    // The selector: the first byte below 0x20, the terminator at the latest.
    int p = 0;
    while ((unsigned char)r[p] >= 0x20) ++p;
    const char* param = r[p] ? r + p + 1 : r + p;
    FirmBeginReply(r[0]);
    switch (r[0]) {
    case 'B': FirmPreload(nterm, npro, r, p); return 1;
    case 'C': FirmLoad(nterm); return 1;
    case 'D': FirmDownload(nterm, param); return 1;
    default: return 0;
    }
}

}  // namespace zarn::terminal
