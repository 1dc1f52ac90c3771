// Packing of archive records inside link messages. A packed text holds only
// bytes that are safe on a 7-bit line and in a message parameter:
//   0x20..0x7F   the byte itself
//   0x10 x       the control byte x AND 0xDF (0x00 comes back as a space)
//   0x14 x       the byte (x OR 0x80) AND 0xDF, 0x80..0x9F
//   0x12 x       the byte x OR 0x80, 0xA0..0xFF
//   0x17         the record ending 0x40 CR LF
//   0x02..0x0C   that many more copies of the byte unpacked last
//                (UnStuff takes 0x02..0x0F as counts)
//   0x00         end of the packed text
#pragma once

#include <cstdint>

namespace zarn::link {

typedef struct TipoStructStuffStatus {
    uint8_t restart;          // 1: start at the beginning of both buffers
    uint16_t len_buffer;      // Stuff: input bytes to pack; UnStuff: room in the output
    uint16_t numchar_stuff;   // Stuff: input bytes consumed; UnStuff: output bytes produced
    const char* pointprec;    // Stuff: output terminator; UnStuff: where the input stopped
    uint16_t compress_termi;  // Stuff only: 1 packs 0x40 CR LF into 0x17
} TipoStuffStatus;

extern TipoStuffStatus tx_stuff_status;  // for Stuff
extern TipoStuffStatus rx_stuff_status;  // for UnStuff

// Packs tx_stuff_status.len_buffer bytes of Stringa2Stuff into StringaStuffed,
// at most LenStringaStuff bytes plus the terminator (the buffer holds
// LenStringaStuff + 1). A byte is consumed only when its whole packed form
// fits. Returns the input bytes consumed (also in numchar_stuff).
// The routines keep nothing between calls: every call starts afresh at the
// beginning of both buffers, whatever restart holds.
int Stuff(char* StringaStuffed, const char* Stringa2Stuff, int LenStringaStuff);

// Unpacks the NUL-terminated packed text Stringa2Unstuff into Stringa, at
// most rx_stuff_status.len_buffer bytes plus the terminator. Returns the
// bytes produced (also in numchar_stuff). A count byte that comes before any
// byte has been unpacked has nothing to repeat and is skipped; an escape at
// the very end of the text is dropped.
int UnStuff(char* Stringa, const char* Stringa2Unstuff);

}  // namespace zarn::link
