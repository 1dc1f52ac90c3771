// CRC-32 (the IEEE polynomial, as zlib computes it): tells a whole copy of
// the driver's own journals from one a power cut left half written.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarn::util {

uint32_t Crc32(const void* data, size_t n, uint32_t crc = 0);

}  // namespace zarn::util
