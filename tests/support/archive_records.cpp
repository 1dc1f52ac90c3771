/*
 * Pads each body to 37 characters so that the three-byte ending completes a 40-byte record.
 */
#include "support/archive_records.h"

std::string ArchiveRecord(int k, char mark) {
    std::string body = mark + std::to_string(k);
    body.resize(37, '.');
    return body + "@\r\n";
}

std::string ArchiveRecords(int count) {
    std::string out;
    for (int k = 1; k <= count; k++) out += ArchiveRecord(k);
    return out;
}
