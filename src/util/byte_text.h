// One spelling of a byte outside printable ASCII, wherever the driver and
// its tools show one: a control byte (below 0x20) as "<NN>", its value in
// two decimal digits, as the log window shows it ("<13>" for CR); a byte
// from 0x7F up as "<NNN>", three digits ("<232>" for 0xE8).
#pragma once

#include <cstddef>
#include <string>

namespace zarn::util {

// True for the bytes shown as they are: 0x20 to 0x7E.
inline bool ShownAsItIs(unsigned char c) { return c >= 0x20 && c < 0x7F; }
// Appends c in that spelling: itself when printable, else its group.
void AppendShownByte(std::string& out, unsigned char c);
// The first n bytes of s in that spelling.
std::string ShownBytes(const char* s, size_t n);
inline std::string ShownBytes(const std::string& s) { return ShownBytes(s.data(), s.size()); }

}  // namespace zarn::util
