// The packed text that carries archive records inside link messages, as the
// terminals write and read it. Every byte of a packed text is one of:
//   0x20..0x7F   itself
//   0x10 x       a control byte: x AND 0xDF (0x00 stands for a space)
//   0x14 x       (x OR 0x80) AND 0xDF, 0x80..0x9F
//   0x12 x       x OR 0x80, 0xA0..0xFF
//   0x17         the record ending 0x40 CR LF
//   0x02..0x0F   that many more copies of the byte unpacked last
//                (a terminal writes 0x02..0x0C only)
//   0x00         the end
// zarnsim packs and unpacks on its own, so that a fault in the driver's
// packing shows up as a difference instead of passing on both sides.
#pragma once

#include <cstddef>
#include <string>

namespace sim {

// How far the last packing went: the input bytes it took. A byte is taken
// only when its whole packed form fits in the room.
struct PackStatus {
    size_t taken = 0;
};

// Packs `bytes` into at most `room` bytes; `ending` packs 0x40 CR LF as 0x17.
std::string Pack(const std::string& bytes, size_t room, bool ending, PackStatus* status);

// Unpacks a packed text (up to its first 0x00) into at most `room` bytes.
std::string Unpack(const std::string& packed, size_t room);

}  // namespace sim
