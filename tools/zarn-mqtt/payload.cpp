/*
 * Builds the JSON published for a spooled terminal message and gets the bytes of a message for a
 * terminal back out of received JSON. Both directions keep to one character per byte: JsonBytes
 * writes each byte as a code point, and TxBytes reads code points through Reader and turns each
 * back into a byte. Base64 carries the same bytes a second way going out, and FromBase64 serves
 * the "data" key coming in. The functions share no state; a Reader lives for one TxBytes call and
 * holds its position and first error.
 */
#include "payload.h"

#include "spool.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// UTF-8 of a code point below 0x800.
void PutUtf8(std::string& out, unsigned c) {
    if (c < 0x80) {
        out += char(c);
    } else {
        // The bits above the low six go into the lead byte, the low six into the second: 0xE9
        // becomes 0xC3 0xA9.
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    }
}

// A small reader of one JSON object whose values are strings (other values
// are skipped); enough for what a publisher sends on a tx topic.
struct Reader {
    // A reference, so the payload has to outlive the reader.
    const std::string& s;
    size_t at = 0;
    std::string why;

    void Blanks() {
        while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r')) at++;
    }
    // Keeps the first reason only, so a caller can add a general one after a specific failure
    // without hiding it. The result is always false, to be returned directly.
    bool Fail(const char* text) {
        if (why.empty()) why = std::string(text) + " at byte " + std::to_string(at);
        return false;
    }
    bool Hex4(unsigned* v) {
        // Checked once for all four digits, so the loop below cannot run past the end.
        if (at + 4 > s.size()) return Fail("short \\u escape");
        *v = 0;
        for (int i = 0; i < 4; i++) {
            char c = s[at++];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return Fail("bad \\u escape");
            *v = *v * 16 + unsigned(d);
        }
        return true;
    }
    // A string; its code points, which must all be below 0x100 when bytes is set.
    bool String(std::vector<unsigned>* cps) {
        if (at >= s.size() || s[at] != '"') return Fail("a string expected");
        at++;
        while (at < s.size() && s[at] != '"') {
            unsigned c = uint8_t(s[at++]);
            if (c == '\\') {
                if (at >= s.size()) return Fail("unended string");
                char e = s[at++];
                switch (e) {
                    case '"': c = '"'; break;
                    case '\\': c = '\\'; break;
                    case '/': c = '/'; break;
                    case 'b': c = 8; break;
                    case 'f': c = 12; break;
                    case 'n': c = 10; break;
                    case 'r': c = 13; break;
                    case 't': c = 9; break;
                    case 'u':
                        if (!Hex4(&c)) return false;
                        break;
                    default: return Fail("bad escape");
                }
            } else if (c >= 0x80) {
                // UTF-8: two to four bytes.
                int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
                if (more < 0 || at + size_t(more) > s.size()) return Fail("bad UTF-8");
                // Drops the length bits of the lead byte. For 0xC3 0xA9 this leaves 3, and the
                // loop makes 3 << 6 | 0x29 = 0xE9.
                c &= more == 1 ? 0x1F : more == 2 ? 0x0F : 0x07;
                for (int i = 0; i < more; i++) {
                    unsigned b = uint8_t(s[at++]);
                    if ((b & 0xC0) != 0x80) return Fail("bad UTF-8");
                    c = (c << 6) | (b & 0x3F);
                }
            } else if (c < 0x20) {
                // JSON wants these escaped, so a raw line break inside a string is refused while
                // \n is taken.
                return Fail("control character in a string");
            }
            cps->push_back(c);
        }
        if (at >= s.size()) return Fail("unended string");
        // Past the closing quote, where TxBytes goes on with blanks and the next mark.
        at++;
        return true;
    }
    // Skips any other value (numbers, true, false, null; nested values are refused).
    bool Scalar() {
        size_t from = at;
        while (at < s.size() && s[at] != ',' && s[at] != '}' && s[at] != ' ' && s[at] != '\n') at++;
        std::string v = s.substr(from, at - from);
        if (v.empty() || v[0] == '{' || v[0] == '[') return Fail("only strings, numbers and true/false/null are taken");
        return true;
    }
};

}  // namespace

std::string Base64(const std::string& bytes) {
    std::string out;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Through uint8_t first: where char is signed, a byte from 0x80 up would otherwise extend
        // its sign over the other bytes of the group.
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        for (int k = 3; k >= 0; k--) out += kAlphabet[(v >> (6 * k)) & 63];
    }
    size_t rest = bytes.size() - i;
    // One or two bytes left over are filled up with zero bits, and '=' stands for each missing
    // byte. The single byte 0x4D gives indexes 19 and 16, so "TQ==".
    if (rest) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(bytes[i + 1])) << 8 : 0);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool FromBase64(const std::string& text, std::string* bytes) {
    if (text.size() % 4) return false;
    bytes->clear();
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t v = 0;
        int pad = 0;
        for (int k = 0; k < 4; k++) {
            char c = text[i + k];
            int d;
            // Padding counts only in the last two places of the last group; anywhere else '='
            // falls through to the alphabet lookup and fails there.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                d = 0;
                pad++;
            } else {
                // Nothing but '=' may follow a '=', so "TQ=A" is refused.
                if (pad) return false;
                // strchr also finds the terminating zero of the alphabet, so a zero byte in the
                // text has to be kept away from it or it would pass as index 64.
                const char* p = c ? std::strchr(kAlphabet, c) : nullptr;
                if (!p) return false;
                d = int(p - kAlphabet);
            }
            v = (v << 6) | uint32_t(d);
        }
        *bytes += char(v >> 16);
        // Each '=' takes one byte off the group: "TQ==" has pad 2 and yields only 0x4D.
        if (pad < 2) *bytes += char((v >> 8) & 0xFF);
        if (pad < 1) *bytes += char(v & 0xFF);
    }
    return true;
}

std::string JsonBytes(const std::string& bytes) {
    std::string out = "\"";
    for (char ch : bytes) {
        // As an unsigned value, so the byte 0xE9 becomes U+00E9 and not a negative number that
        // looks like a control character.
        unsigned c = uint8_t(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            PutUtf8(out, c);
        }
    }
    return out + "\"";
}

std::string IsoTime(int64_t ms) {
    time_t s = time_t(ms / 1000);
    struct tm tm;
    gmtime_r(&s, &tm);
    char buf[40];
    // The milliseconds come from the remainder that the division above dropped: 1500 gives
    // 1970-01-01T00:00:01.500Z.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms % 1000));
    return buf;
}

std::string RxPayload(const std::string& site, const SpooledMessage& m, bool dup) {
    std::string out = "{\"site\":" + JsonBytes(site) + ",\"terminal\":" + std::to_string(m.terminal) +
                      ",\"seq\":" + std::to_string(m.seq) + ",\"time\":\"" + IsoTime(m.time_ms) +
                      "\",\"dup\":" + (dup ? "true" : "false") + ",\"fields\":[";
    // The bytes begin with the separator 0x01 of the first field.
    size_t from = m.bytes.empty() || m.bytes[0] != '\x01' ? 0 : 1;
    bool first = true;
    // Every separator ends one field and the rest after the last one is a field too, so the array
    // is never empty. The bytes 01 'A' 01 01 'B' give "A", "" and "B"; an empty message gives one
    // empty field.
    for (;;) {
        size_t sep = m.bytes.find('\x01', from);
        std::string field = m.bytes.substr(from, sep == std::string::npos ? std::string::npos : sep - from);
        out += (first ? "" : ",") + JsonBytes(field);
        first = false;
        if (sep == std::string::npos) break;
        from = sep + 1;
    }
    // The whole message, with the leading separator that the fields leave out.
    return out + "],\"data\":\"" + Base64(m.bytes) + "\"}";
}

// Walks the members of the object one by one; keys other than "text" and "data" are read over, so
// publishers may add their own. Reader errors leave the loop with r.why set and are reported after
// it, other errors return at once. The result in bytes counts only when this returns true, since a
// later member can still fail after it was filled.
bool TxBytes(const std::string& payload, std::string* bytes, std::string* why) {
    Reader r{payload, 0, {}};
    bool have = false;
    r.Blanks();
    if (r.at >= payload.size() || payload[r.at] != '{') {
        *why = "not a JSON object";
        return false;
    }
    r.at++;
    r.Blanks();
    bool first = true;
    while (r.at < payload.size() && payload[r.at] != '}') {
        // The comma is demanded before every member but the first. After it a key must follow, so
        // a trailing comma fails in String.
        if (!first) {
            if (payload[r.at] != ',') {
                *why = "',' expected at byte " + std::to_string(r.at);
                return false;
            }
            r.at++;
            r.Blanks();
        }
        first = false;
        std::vector<unsigned> key_cps, value;
        if (!r.String(&key_cps)) break;
        std::string key(key_cps.begin(), key_cps.end());
        r.Blanks();
        if (r.at >= payload.size() || payload[r.at] != ':') {
            r.Fail("':' expected");
            break;
        }
        r.at++;
        r.Blanks();
        bool is_string = r.at < payload.size() && payload[r.at] == '"';
        if (key == "text" || key == "data") {
            if (!is_string || !r.String(&value)) {
                // If String has already given its own reason, that one stays; this text shows only
                // when the value was no string at all.
                r.Fail("\"text\" and \"data\" take a string");
                break;
            }
            std::string got;
            for (unsigned c : value) {
                // Needed before the cast below, which would otherwise cut U+0141 down to the byte
                // 0x41. Values of other keys are not held to this limit.
                if (c > 0xFF) {
                    *why = "\"text\" holds a character above U+00FF: one character stands for one byte";
                    return false;
                }
                got += char(c);
            }
            std::string decoded;
            if (key == "data") {
                if (!FromBase64(got, &decoded)) {
                    *why = "\"data\" is not base64";
                    return false;
                }
                got = decoded;
            }
            // Also catches the same key given twice: exactly one source for the message is
            // accepted.
            if (have) {
                *why = "both \"text\" and \"data\" given";
                return false;
            }
            *bytes = got;
            have = true;
        } else if (is_string ? !r.String(&value) : !r.Scalar()) {
            break;
        }
        r.Blanks();
    }
    if (!r.why.empty()) {
        *why = r.why;
        return false;
    }
    // The loop ends at '}' or at the end of the payload; without a reader error, only the second
    // means the object was cut short.
    if (r.at >= payload.size()) {
        *why = "unended object";
        return false;
    }
    if (!have) {
        *why = "no \"text\" or \"data\"";
        return false;
    }
    return true;
}
