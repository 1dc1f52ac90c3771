// The bytes of the serial line as the network controller puts them: plain
// messages (text, CR) and frames (start byte, text, CR, check byte with its
// escape, end byte).
#pragma once

#include <string>

// 0x1E, text, 0x0D, the XOR of the text's bytes (0x1D and the check OR
// 0x20 when it is one of 0x00, 0x11, 0x13, 0x1D, 0x1E, 0x1F), 0x1F.
std::string LineFrame(const std::string& text);
// text, 0x0D.
std::string LinePlain(const std::string& text);
