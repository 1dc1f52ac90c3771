// Symbolic links in a working directory that lead out of it, as anyone with
// write access to a shared working directory could make them: the kinds of
// link every terminal-named file is tried against, a directory outside with
// files to be read or overwritten, and a snapshot that shows whether
// anything there changed.
#pragma once

#include "support/temp_dir.h"

#include <map>
#include <string>
#include <vector>

struct LinkCase {
    const char* what;
    bool through_dir;  // the file is reached as "sub/<file>", sub a link
    bool escapes;      // false: a link that stays inside, which must work
};

// The kinds: a directory outside, a file outside, a dangling link to
// outside, a chain of two links to a file outside; and a link inside.
const std::vector<LinkCase>& LinkCases();

class OutsideDir {
public:
    // files: names created outside, each holding `content`.
    OutsideDir(const std::vector<std::string>& files, const std::string& content);
    const std::string& path() const { return dir_.path(); }
    // Every file below the directory with its bytes.
    std::map<std::string, std::string> Snapshot() const;

private:
    TempDir dir_;
};

// Sets up the case in the working directory (the current one) for the file
// `file`, which must exist outside, and returns the name a request gives
// for it with the DOS separator: "file" or "sub\file". A link that stays
// inside points at a real directory or copy of the outside file inside.
std::string MakeLink(const LinkCase& c, const OutsideDir& out, const std::string& file);
