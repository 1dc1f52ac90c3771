// The transmit side of the link and the fetch of a received message.
#include "link/link_frame.h"

#include "link/serial_driver.h"
#include "platform/serial/comm.h"
#include "core/log_print.h"
#include "core/main_window.h"
#include "core/shared_buffers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace zarn::link {

TipoStxRec StxRec{};
uint8_t flag_error = 0;
uint8_t flag_NACK = 0;

static unsigned char chr;  // the last byte sent

// Check bytes that would read as control bytes on the line go out escaped.
static bool CheckNeedsEscape(unsigned char c) {
    return c == 0x00 || c == 0x11 || c == 0x13 || c == LinkEscape || c == LinkStart || c == LinkEnd;
}

int LinkUnsafeByte(const char* text, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = (unsigned char)text[i];
        if (c == 0 || c == LinkCr || c == LinkNak || c == LinkStart) return c;
    }
    return -1;
}

int LinkUnsafeByte(const char* text) { return LinkUnsafeByte(text, std::strlen(text)); }

unsigned puts_ser(const char* stringa) {
    // The NAK alone is the one message made of such a byte.
    int bad = stringa[0] == char(LinkNak) && stringa[1] == 0 ? -1 : LinkUnsafeByte(stringa);
    if (bad >= 0) {
        std::snprintf(core::buffer_print_error.data(), core::buffer_print_error.size(),
                      "Messaggio con il byte %02X non trasmissibile: non inviato", unsigned(bad));
        core::LogLine(LOG_ERR, core::buffer_print_error.data());
        return 0;
    }
    // UltimoTxMsg keeps at most 999 bytes; the whole text is sent anyway.
    std::snprintf(StxRec.UltimoTxMsg.data(), StxRec.UltimoTxMsg.size(), "%s", stringa);
    bool framed = StxRec.STX_Active == 1;
    size_t n = std::strlen(stringa);
    // The whole message goes to the port in one write: the same bytes as
    // byte by byte, at a fraction of the system calls.
    std::string out;
    out.reserve(n + 5);
    if (framed) out += char(LinkStart);
    unsigned char c = 0;
    for (size_t i = 0; i < n; ++i) c ^= (unsigned char)stringa[i];
    out.append(stringa, n);
    out += char(LinkCr);
    if (framed) {
        if (CheckNeedsEscape(c)) {
            out += char(LinkEscape);
            c |= 0x20;
        }
        out += char(c);
        out += char(LinkEnd);
    }
    platform::WriteComm(idComDev, out.data(), int(out.size()));
    chr = (unsigned char)out.back();
    return chr;
}

int gets_ser(char* stringa, unsigned size) {
    if (flag_error == 1) {
        flag_error = 0;
        // A bad frame the terminal sends again: the driver recovers.
        core::DiagnosticText(LOG_WARNING, "\n\n\t...Errore nel messaggio ricevuto:");
        static const char nak[2] = {char(LinkNak), 0};
        puts_ser(nak);
        core::DiagnosticText(LOG_WARNING, "NAK inviato..\n\n");
        std::fflush(stderr);
        return 0;
    }
    if (flag_NACK == 1) {
        flag_NACK = 0;
        // The network controller asks again: the driver recovers.
        std::string said = std::string("\n\n\t...Ricevuto NACK da NEB:[") + StxRec.UltimoTxMsg.data() + "]";
        core::DiagnosticText(LOG_WARNING, said.c_str());
        StxRec.STX_Active = StxRec.STX_Mode;
        core::DiagnosticText(LOG_WARNING, "\t...\tMessaggio ripetuto..\n\n");
        std::fflush(stderr);
    }
    if (local_buffer_rx[0] == 0 || size == 0) return 0;
    // The text, cut to size with its terminator (what "%s" would copy).
    size_t n = std::min<size_t>(RxTextLength(), size - 1);
    std::memcpy(stringa, local_buffer_rx.data(), n);
    stringa[n] = 0;
    RxResetBuffer();
    return 1;
}

}  // namespace zarn::link
