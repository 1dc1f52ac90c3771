// Records of a small test archive: 40 bytes each, a mark and the record's
// number, dots, then 0x40 CR LF.
#pragma once

#include <string>

std::string ArchiveRecord(int k, char mark = 'r');
// Records 1 to count.
std::string ArchiveRecords(int count);
