#include "link_codec.h"

namespace sim {

uint8_t CheckByte(const std::string& text) {
    uint8_t c = 0;
    for (unsigned char b : text) c ^= b;
    return c;
}

bool CheckNeedsEscape(uint8_t c) {
    return c == 0x00 || c == 0x11 || c == 0x13 || c == kEscape || c == kStart || c == kEnd;
}

std::string EncodeFrame(const std::string& text) {
    std::string out;
    out += char(kStart);
    out += text;
    out += char(kCr);
    uint8_t c = CheckByte(text);
    if (CheckNeedsEscape(c)) {
        out += char(kEscape);
        c |= 0x20;
    }
    out += char(c);
    out += char(kEnd);
    return out;
}

std::string EncodePlain(const std::string& text) { return text + char(kCr); }

std::string Encode(const std::string& text, bool framed) { return framed ? EncodeFrame(text) : EncodePlain(text); }

void RxParser::Reset() {
    after_damage = false;
    state = Outside;
    text.clear();
    raw.clear();
    crc = 0;
}

void RxParser::Emit(std::vector<RxEvent>& out, RxEvent::Kind kind, bool framed, const std::string& why) {
    RxEvent e;
    // A plain line right after a damaged frame is that frame's rest (a text
    // byte turned into CR ends the frame early), not a transmission of its own.
    e.whole = why != "start byte inside a frame" && !(why == "plain line in framed mode" && after_damage);
    after_damage = kind == RxEvent::Damaged;
    e.kind = kind;
    e.text = text;
    e.raw = raw;
    e.framed = framed;
    e.why = why;
    if (kind == RxEvent::Message && text == std::string(1, char(kNak))) e.kind = RxEvent::Nak;
    out.push_back(std::move(e));
    text.clear();
    raw.clear();
    crc = 0;
}

void RxParser::Feed(const std::string& bytes, std::vector<RxEvent>& out) {
    for (char ch : bytes) {
        unsigned char b = static_cast<unsigned char>(ch);
        if (b == kStart && state != Outside && state != Swallow) {
            // A frame that is cut by a new start byte never completes.
            Emit(out, RxEvent::Damaged, true, "start byte inside a frame");
        } else if (b == kStart && state == Outside && !raw.empty()) {
            // Bytes outside a frame that no CR ended: noise, or a frame that
            // lost its trailer. Nothing to report beyond the frame itself.
            text.clear();
            raw.clear();
        }
        if (b == kStart) {
            state = InText;
            text.clear();
            raw.assign(1, ch);
            crc = 0;
            continue;
        }
        raw += ch;
        switch (state) {
        case Outside:
            if (b == kCr) {
                if (framed_mode && text != std::string(1, char(kNak)))
                    Emit(out, RxEvent::Damaged, false, "plain line in framed mode");
                else
                    Emit(out, RxEvent::Message, false, "");
            } else if (text.size() >= kMaxLine) {
                text.clear();
                raw.clear();
            } else {
                text += ch;
            }
            break;
        case InText:
            if (b == kCr) {
                state = AfterCr;
            } else {
                text += ch;
                crc ^= b;
            }
            break;
        case AfterCr:
            if (b == kEscape) {
                state = AfterEscape;
            } else if (b == crc && !CheckNeedsEscape(b)) {
                state = CheckOk;
            } else {
                Emit(out, RxEvent::Damaged, true, b == crc ? "check byte not escaped" : "wrong check byte");
                state = Swallow;
            }
            break;
        case AfterEscape:
            if (CheckNeedsEscape(crc) && b == (crc | 0x20)) {
                state = CheckOk;
            } else {
                Emit(out, RxEvent::Damaged, true, (b & 0xDF) == crc ? "check byte escaped wrongly" : "wrong check byte");
                state = Swallow;
            }
            break;
        case CheckOk:
            if (b == kEnd) {
                Emit(out, RxEvent::Message, true, "");
            } else {
                Emit(out, RxEvent::Damaged, true, "no end byte after the check");
            }
            state = Outside;
            break;
        case Swallow:
            // The byte after a bad check (the end byte of an intact trailer).
            raw.clear();
            text.clear();
            state = Outside;
            break;
        }
    }
}

}  // namespace sim
