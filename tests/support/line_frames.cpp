/*
 * Puts text into its serial-line form; "AP" XORs to 0x11, which must be escaped, so its frame ends
 * in 0D 1D 31 1F.
 */
#include "support/line_frames.h"

std::string LineFrame(const std::string& text) {
    unsigned char check = 0;
    for (unsigned char c : text) check ^= c;
    std::string out = "\x1E" + text + "\r";
    switch (check) {
    case 0x00: case 0x11: case 0x13: case 0x1D: case 0x1E: case 0x1F:
        out += '\x1D';
        out += char(check | 0x20);
        break;
    default: out += char(check); break;
    }
    return out + "\x1F";
}

std::string LinePlain(const std::string& text) { return text + "\r"; }
