// Little-endian integers in byte buffers: the one encoding of every binary
// record the driver writes (status records, object files, the write-ahead
// log, DDE frames), whatever the host's byte order.
#pragma once

#include <cstdint>
#include <string>

namespace zarn::util {

inline void PutLe16(unsigned char* out, uint16_t v) {
    out[0] = uint8_t(v);
    out[1] = uint8_t(v >> 8);
}

inline void PutLe32(unsigned char* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = uint8_t(v >> (8 * i));
}

inline uint16_t GetLe16(const unsigned char* in) { return uint16_t(in[0] | (in[1] << 8)); }

inline uint32_t GetLe32(const unsigned char* in) {
    return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

inline uint64_t GetLe64(const unsigned char* in) { return uint64_t(GetLe32(in)) | uint64_t(GetLe32(in + 4)) << 32; }

// The same, appended to a growing buffer.
inline void AppendLe16(std::string& out, uint16_t v) {
    unsigned char b[2];
    PutLe16(b, v);
    out.append(reinterpret_cast<const char*>(b), 2);
}

inline void AppendLe32(std::string& out, uint32_t v) {
    unsigned char b[4];
    PutLe32(b, v);
    out.append(reinterpret_cast<const char*>(b), 4);
}

inline void AppendLe64(std::string& out, uint64_t v) {
    AppendLe32(out, uint32_t(v));
    AppendLe32(out, uint32_t(v >> 32));
}

}  // namespace zarn::util
