// A program group's object file as zarnsim writes it for its fixtures:
// records of 260 bytes, 16-bit integers little-endian. The header record:
//   0   80  message (not read by the driver)
//   80   2  VUD2
//   82  20  barcode, blank-padded
//   102 2×6 the section sizes: functions, highest password level, file
//           pack, global-load list, update list, download list
//   114  3  "@" CR LF
// A line record: its length at 0 (2 bytes), the text at 2 (255 bytes),
// "@" CR LF at 257. After the header: the functions, the passwords and data
// (password 0, data 0, ..., password P), the file pack and the three lists.
#pragma once

#include "fixture.h"

#include <string>

namespace sim {

constexpr size_t kObjectRecord = 260;

std::string ObjectLineRecord(const std::string& text);
std::string ObjectHeaderRecord(const ObjectContent& o);
// The whole file: the header and every section in file order.
std::string ObjectFileBytes(const ObjectContent& o);

}  // namespace sim
