// Checks of the status file "zarnsts.tmp" as the driver leaves it: 80
// records of 1537 bytes, those of terminals in no program group still as a
// new file has them, those of the simulated terminals naming their group's
// program files and, at the end of a run, the last transfer.
#pragma once

#include <map>
#include <string>

struct ExpectedRecord {
    std::string program;   // base name of the group's program files, "prog0"
    // At the end of a run only (empty: not checked):
    std::string funzione;  // transfer last served, "V."
    std::string file;      // its file, "raccolta.s01"
};

// "" when the file is sound, otherwise what is wrong with it.
std::string CheckStatusFile(const std::string& path, const std::map<int, ExpectedRecord>& simulated);
