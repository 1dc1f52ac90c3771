// Packing and unpacking of archive records; see stuff.h for the packed form.
#include "link/stuff.h"

namespace zarn::link {

// Stuff writes each byte plain or escaped and folds repeats that follow it into counts; UnStuff
// reverses this by remembering the last byte it produced. The caller sets len_buffer in the
// matching status record before a call, and finds there afterwards how far the call got. These
// records are shared globals, so the next call overwrites the results.
TipoStuffStatus tx_stuff_status = {1, 0, 0, nullptr, 1};
TipoStuffStatus rx_stuff_status = {1, 0, 0, nullptr, 0};

namespace {

constexpr unsigned char EscControl = 0x10;  // 0x00..0x1F
constexpr unsigned char EscLowHigh = 0x14;  // 0x80..0x9F
constexpr unsigned char EscHigh = 0x12;     // 0xA0..0xFF
constexpr unsigned char RecordEnd = 0x17;   // 0x40 CR LF
constexpr unsigned char MinCount = 0x02;
constexpr unsigned char MaxStuffCount = 0x0C;  // Stuff never writes 0x0D (CR)
constexpr unsigned char MaxUnStuffCount = 0x0F;

bool IsPlain(unsigned char c) { return c >= 0x20 && c <= 0x7F; }

// Writes the packed form of c (1 or 2 bytes) at o; returns the new position.
unsigned char* PutPacked(unsigned char* o, unsigned char c) {
    // Setting 0x20 keeps the second byte printable, and UnStuff clears it again: 0x0D becomes 0x10
    // 0x2D, and 0x85 becomes 0x14 0x25.
    if (IsPlain(c)) {
        *o++ = c;
    } else if (c < 0x20) {
        *o++ = EscControl;
        *o++ = c | 0x20;
    } else if (c < 0xA0) {
        *o++ = EscLowHigh;
        *o++ = (c & 0x7F) | 0x20;
    } else {
        *o++ = EscHigh;
        *o++ = c & 0x7F;
    }
    return o;
}

}  // namespace

int Stuff(char* StringaStuffed, const char* Stringa2Stuff, int LenStringaStuff) {
    const auto* in = reinterpret_cast<const unsigned char*>(Stringa2Stuff);
    auto* o = reinterpret_cast<unsigned char*>(StringaStuffed);
    const unsigned L = tx_stuff_status.len_buffer;
    int R = LenStringaStuff > 0 ? LenStringaStuff : 0;
    unsigned i = 0;

    while (i < L) {
        unsigned char c = in[i];
        int need = IsPlain(c) ? 1 : 2;
        // Tested before the byte is consumed, so an escape pair is never split at the end of the
        // output.
        if (R < need) break;
        R -= need;
        i++;

        // RecordEnd takes one byte, the same as the plain 0x40 already charged to R.
        if (c == 0x40 && tx_stuff_status.compress_termi == 1 && i + 2 <= L && in[i] == '\r' &&
            in[i + 1] == '\n') {
            *o++ = RecordEnd;
            i += 2;
            c = '\n';  // a following run repeats the LF
        } else {
            o = PutPacked(o, c);
        }
        if (R == 0) break;

        // Runs of bytes below 0x80 become counts; a single repeat is packed
        // as an ordinary byte on the next turn.
        if (c < 0x80) {
            // Thirty 'A' become 'A' 0x0C 0x0C 0x05: one plain byte, then counts for the other 29.
            while (i < L && in[i] == c) {
                unsigned k = 0;
                while (k < MaxStuffCount && i < L && in[i] == c) {
                    i++;
                    k++;
                }
                if (k < MinCount) {
                    i--;
                    break;
                }
                *o++ = static_cast<unsigned char>(k);
                R--;
                // Going on with no room left would write a further count past the limit.
                if (R == 0) goto done;
            }
        }
    }
done:
    *o = 0;
    tx_stuff_status.numchar_stuff = static_cast<uint16_t>(i);
    tx_stuff_status.pointprec = reinterpret_cast<const char*>(o);
    return static_cast<int>(i);
}

int UnStuff(char* Stringa, const char* Stringa2Unstuff) {
    const auto* in = reinterpret_cast<const unsigned char*>(Stringa2Unstuff);
    auto* o = reinterpret_cast<unsigned char*>(Stringa);
    const unsigned room = rx_stuff_status.len_buffer;
    unsigned R = room;
    bool have_last = false;  // a count before any byte repeats nothing
    unsigned char z = 0;

    while (*in != 0 && R > 0) {
        unsigned char b = *in;
        if (b >= MinCount && b <= MaxUnStuffCount) {
            in++;
            if (!have_last) continue;
            // Copies that do not fit are dropped, as the input has already moved past the count.
            unsigned n = b > R ? R : b;
            for (unsigned j = 0; j < n; j++) *o++ = z;
            R -= n;
        } else if (b == EscControl || b == EscLowHigh || b == EscHigh) {
            in++;
            unsigned char x = *in;
            // Stepping over this NUL would carry the loop past the end of the text.
            if (x == 0) break;  // a trailing escape is dropped
            in++;
            if (b == EscControl) {
                z = x & 0xDF;
                if (z == 0) z = 0x20;
            } else if (b == EscLowHigh) {
                z = (x | 0x80) & 0xDF;
            } else {
                z = x | 0x80;
            }
            *o++ = z;
            have_last = true;
            R--;
        } else if (b == RecordEnd) {
            // The three bytes are written together or not at all; with less room, pointprec stays
            // on the 0x17.
            if (R < 3) break;
            in++;
            *o++ = 0x40;
            *o++ = '\r';
            *o++ = '\n';
            // Matches Stuff, where a count after a record ending repeats the LF.
            z = '\n';
            have_last = true;
            R -= 3;
        } else {
            in++;
            *o++ = b;
            z = b;
            have_last = true;
            R--;
        }
    }
    *o = 0;
    // The terminator is not counted.
    rx_stuff_status.numchar_stuff = static_cast<uint16_t>(room - R);
    rx_stuff_status.pointprec = reinterpret_cast<const char*>(in);
    return static_cast<int>(room - R);
}

}  // namespace zarn::link
