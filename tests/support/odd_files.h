// Things that can stand where a driver's own file belongs: symbolic links
// (to a file outside, dangling, to /dev/null), a FIFO, a directory, a device.
#pragma once

#include <string>
#include <vector>

struct OddFile {
    const char* what;
    // Puts it at path; outside_file is a file outside that a link may name.
    // False when it cannot be made here (the device needs root).
    bool (*make)(const std::string& path, const std::string& outside_file);
    bool is_link;
};

const std::vector<OddFile>& OddFiles();
