/*
 * Offers a table of ways to put something other than a regular file at a path. Each make is a
 * single system call that fails if the path is already taken, so the caller must clear it between
 * kinds.
 */
#include "support/odd_files.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

const std::vector<OddFile>& OddFiles() {
    // The dangling link stays dangling only while the outside name with ".new" does not exist; a
    // file appearing there shows that something was created through the link.
    static const std::vector<OddFile> kinds = {
        {"link to a file outside",
         [](const std::string& p, const std::string& out) { return symlink(out.c_str(), p.c_str()) == 0; }, true},
        {"dangling link",
         [](const std::string& p, const std::string& out) { return symlink((out + ".new").c_str(), p.c_str()) == 0; },
         true},
        {"link to /dev/null", [](const std::string& p, const std::string&) { return symlink("/dev/null", p.c_str()) == 0; },
         true},
        {"FIFO", [](const std::string& p, const std::string&) { return mkfifo(p.c_str(), 0600) == 0; }, false},
        {"directory", [](const std::string& p, const std::string&) { return mkdir(p.c_str(), 0700) == 0; }, false},
        {"the null device",
         [](const std::string& p, const std::string&) { return mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; },
         false},
    };
    return kinds;
}
