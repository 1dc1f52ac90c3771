// Frames of the DDE exchange: one frame per request, reply or notice,
// integers little-endian. Encoding and decoding only; no sockets here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dde {

enum FrameType : uint8_t {
    kFrameConnect = 1,
    kFrameAck = 2,
    kFrameNack = 3,
    kFrameAdvStart = 4,
    kFrameAdvStop = 5,
    kFrameRequest = 6,
    kFrameData = 7,
    kFrameAdvData = 8,
    kFramePoke = 9,
    kFrameExecute = 10,
    kFrameTerminate = 11,
};

constexpr uint32_t kMaxFrameSize = 65536;  // bytes after the size field
constexpr uint32_t kFrameFixedSize = 17;   // type, id, format, flags and the three lengths
constexpr uint16_t kFlagAckRequired = 0x0008;
constexpr size_t kMaxNameLength = 255;     // service, topic or item on the wire

struct Frame {
    uint8_t type = 0;
    uint32_t id = 0;
    uint16_t format = 0;
    uint16_t flags = 0;
    std::string name1;  // CONNECT: service; others: item
    std::string name2;  // CONNECT: topic; others: empty
    std::string data;
};

// Appends the frame, size field first. False (nothing appended) when it
// would pass kMaxFrameSize or a name passes 65 535 bytes.
bool EncodeFrame(const Frame& f, std::string* out);

enum DecodeResult { kNeedMore, kDecoded, kMalformed };

// Decodes the frame at the start of in[0..len). kDecoded: *used bytes
// taken. kMalformed: *why says what is wrong (size over the limit, inner
// lengths that do not add up, unknown type); the stream cannot go on.
DecodeResult DecodeFrame(const char* in, size_t len, Frame* f, size_t* used, const char** why);

// Checks the fields a frame of its type must have (non-zero request id,
// format, flags, names, empty data where no data belongs). nullptr when
// sound, else the reason.
const char* CheckFrame(const Frame& f);

// "ADVDATA" and so on; "?" for an unknown type.
const char* FrameTypeName(uint8_t type);

// A name valid on the wire: 1 to kMaxNameLength bytes, no NUL.
bool IsWireName(const std::string& name);

}  // namespace dde
