/*
 * Turns a Frame into bytes and back, and checks whether the decoded fields make sense for the
 * frame's type. On the wire a 32-bit size comes first, counting only the bytes after itself,
 * followed by the fixed fields and three length-prefixed strings. Decoding and checking are
 * separate steps: DecodeFrame settles framing, lengths and the type range, and CheckFrame then
 * judges ids, flags and names. The functions keep no state between calls, so the caller holds the
 * input buffer and removes the bytes reported as used.
 */
#include "platform/dde/dde_frame.h"

#include "util/little_endian.h"

namespace dde {
namespace {

using zarn::util::AppendLe16;
using zarn::util::AppendLe32;

// Reads little-endian fields from a bounded span; every read checks room.
struct Reader {
    const unsigned char* p;
    size_t left;
    bool ok = true;

    // A failed read sets ok to false for good and returns 0, so later reads fail too and the
    // caller needs just one check at the end.
    uint32_t Get(int bytes) {
        if (!ok || left < size_t(bytes)) {
            ok = false;
            return 0;
        }
        uint32_t v = bytes == 1 ? p[0] : bytes == 2 ? zarn::util::GetLe16(p) : zarn::util::GetLe32(p);
        p += bytes;
        left -= bytes;
        return v;
    }
    void Take(size_t n, std::string* s) {
        if (!ok || left < n) {
            ok = false;
            return;
        }
        s->assign(reinterpret_cast<const char*>(p), n);
        p += n;
        left -= n;
    }
};

}  // namespace

bool EncodeFrame(const Frame& f, std::string* out) {
    // The name lengths are written as 16-bit fields; a longer name would be cut down to a wrong
    // length.
    if (f.name1.size() > 0xFFFF || f.name2.size() > 0xFFFF) return false;
    // For a 3-byte item and 5 bytes of data the size is 17 + 3 + 0 + 5 = 25, and 29 bytes are
    // appended with the size field.
    size_t size = kFrameFixedSize + f.name1.size() + f.name2.size() + f.data.size();
    if (size > kMaxFrameSize) return false;
    out->reserve(out->size() + 4 + size);
    AppendLe32(*out, uint32_t(size));
    out->push_back(char(f.type));
    AppendLe32(*out, f.id);
    AppendLe16(*out, uint16_t(f.format));
    AppendLe16(*out, uint16_t(f.flags));
    AppendLe16(*out, uint16_t(f.name1.size()));
    out->append(f.name1);
    AppendLe16(*out, uint16_t(f.name2.size()));
    out->append(f.name2);
    AppendLe32(*out, uint32_t(f.data.size()));
    out->append(f.data);
    return true;
}

DecodeResult DecodeFrame(const char* in, size_t len, Frame* f, size_t* used, const char** why) {
    *why = nullptr;
    if (len < 4) return kNeedMore;
    Reader head{reinterpret_cast<const unsigned char*>(in), 4};
    uint32_t size = head.Get(4);
    // The size is judged before waiting for the body, so an absurd value is rejected after four
    // bytes instead of letting the input buffer grow towards it.
    if (size > kMaxFrameSize) {
        *why = "frame size over the limit of 65536 bytes";
        return kMalformed;
    }
    if (size < kFrameFixedSize) {
        *why = "frame too short for its fields";
        return kMalformed;
    }
    // Subtracting from len, which is at least 4 here, avoids any overflow from adding to size.
    if (len - 4 < size) return kNeedMore;

    Reader r{reinterpret_cast<const unsigned char*>(in) + 4, size};
    f->type = uint8_t(r.Get(1));
    f->id = r.Get(4);
    f->format = uint16_t(r.Get(2));
    f->flags = uint16_t(r.Get(2));
    r.Take(r.Get(2), &f->name1);
    r.Take(r.Get(2), &f->name2);
    r.Take(r.Get(4), &f->data);
    // Leftover bytes are as wrong as missing ones: the three inner lengths must use up the size
    // exactly.
    if (!r.ok || r.left != 0) {
        *why = "inner lengths do not add up to the frame size";
        return kMalformed;
    }
    if (f->type < kFrameConnect || f->type > kFrameTerminate) {
        *why = "unknown frame type";
        return kMalformed;
    }
    *used = 4 + size_t(size);
    return kDecoded;
}

bool IsWireName(const std::string& name) {
    return !name.empty() && name.size() <= kMaxNameLength && name.find('\0') == std::string::npos;
}

const char* CheckFrame(const Frame& f) {
    // TERMINATE passes before the id check, since EndConn sends it with id 0.
    if (f.type == kFrameTerminate) return nullptr;
    if (f.id == 0) return "request or reply with id 0";
    switch (f.type) {
        case kFrameConnect:
            if (f.format != 0 || f.flags != 0) return "CONNECT with format or flags";
            if (!IsWireName(f.name1) || !IsWireName(f.name2)) return "CONNECT without a valid service and topic";
            if (!f.data.empty()) return "CONNECT with data";
            return nullptr;
        case kFrameAck:
        case kFrameNack:
        case kFrameData:
            if (f.flags != 0) return "reply with flags";
            if (!f.name2.empty()) return "reply with a second name";
            if (f.type != kFrameData && !f.data.empty()) return "ACK or NACK with data";
            return nullptr;
        case kFrameExecute:
            if (f.format == 0 || f.flags != 0 || !f.name2.empty()) return "EXECUTE with bad fields";
            if (f.name1.find('\0') != std::string::npos || f.name1.size() > kMaxNameLength)
                return "EXECUTE with a bad item";
            return nullptr;
        default:
            break;
    }
    // ADVSTART, ADVSTOP, REQUEST, ADVDATA, POKE: a format and an item.
    if (f.format == 0) return "transaction with format 0";
    // Only ADVSTART may carry a flag, and only the acknowledge bit. Flags 0x0008 pass there,
    // 0x0009 differs from its masked value 0x0008 and fails, and a POKE with 0x0008 fails against
    // 0.
    if (f.flags != (f.type == kFrameAdvStart ? (f.flags & kFlagAckRequired) : 0)) return "unknown flags";
    if (!IsWireName(f.name1)) return "transaction without a valid item";
    if (!f.name2.empty()) return "transaction with a second name";
    bool carries_data = f.type == kFrameAdvData || f.type == kFramePoke;
    if (!carries_data && !f.data.empty()) return "data where none belongs";
    return nullptr;
}

const char* FrameTypeName(uint8_t type) {
    // Indexed by the frame type, so the order must follow FrameType; slot 0 covers the unused
    // value 0.
    static const char* const names[] = {"?",       "CONNECT", "ACK",     "NACK", "ADVSTART", "ADVSTOP",
                                        "REQUEST", "DATA",    "ADVDATA", "POKE", "EXECUTE",  "TERMINATE"};
    return type <= kFrameTerminate ? names[type] : "?";
}

}  // namespace dde
