/*
 * Reads the whole status file and compares it record by record with what the test expects,
 * returning a description of the first difference. Records of terminals absent from the map must
 * be untouched in every byte; for the others only the program names and, where given, the last
 * transfer and its file are compared.
 */
#include "status_check.h"

#include "support/temp_dir.h"

#include <cstring>

namespace {

constexpr size_t kRecord = 1537;
constexpr size_t kRecords = 80;

// A NUL-terminated text field of a record.
std::string Text(const std::string& rec, size_t offset, size_t size) {
    // A field filled to its last byte has no NUL and is returned whole.
    std::string f = rec.substr(offset, size);
    size_t nul = f.find('\0');
    return nul == std::string::npos ? f : f.substr(0, nul);
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

bool EndsWith(const std::string& s, const std::string& tail) {
    // The length test comes first because the subtraction would wrap for a shorter string.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string CheckStatusFile(const std::string& path, const std::map<int, ExpectedRecord>& simulated) {
    std::string bytes = ReadFileBytes(path);
    if (bytes.size() != kRecord * kRecords)
        return path + " holds " + std::to_string(bytes.size()) + " bytes, not " + std::to_string(kRecord * kRecords);
    for (size_t n = 0; n < kRecords; ++n) {
        std::string rec = bytes.substr(n * kRecord, kRecord);
        std::string who = "record " + std::to_string(n);
        auto it = simulated.find(int(n));
        if (it == simulated.end()) {
            // No message of this terminal ever came: zero but for ProVUD 0xFFFF.
            for (size_t i = 0; i < kRecord; ++i) {
                unsigned char want = (i == 275 || i == 276) ? 0xFF : 0x00;
                // Where plain char is signed, 0xFF would read as -1 and never equal 255 without
                // the cast.
                if ((unsigned char)rec[i] != want)
                    return who + " (no such terminal) changed at byte " + std::to_string(i);
            }
            continue;
        }
        const ExpectedRecord& e = it->second;
        // The fields lie end to end: 11 bytes from 0, then 86 each from 11, 97 and 183. File names
        // are lowered here, so expected ones must be given in lower case; comparing only the end
        // allows a directory in front.
        std::string obj = Lower(Text(rec, 97, 86)), ob3 = Lower(Text(rec, 183, 86));
        if (!EndsWith(obj, e.program + ".obj") || !EndsWith(ob3, e.program + ".ob3"))
            return who + " names the program files '" + obj + "' and '" + ob3 + "', not " + e.program;
        std::string funzione = Text(rec, 0, 11), file = Lower(Text(rec, 11, 86));
        if (!e.funzione.empty() && funzione != e.funzione)
            return who + " holds the transfer '" + funzione + "', not '" + e.funzione + "'";
        if (!e.file.empty() && !EndsWith(file, e.file))
            return who + " holds the file '" + file + "', not '" + e.file + "'";
    }
    return "";
}
