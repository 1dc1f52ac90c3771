/*
 * Sets up links that lead out of the working directory, and one that stays inside, next to an
 * outside directory whose contents can be compared. A test builds an OutsideDir, takes a Snapshot,
 * calls MakeLink for a case, makes its request and compares a second Snapshot.
 */
#include "support/outside_links.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

const std::vector<LinkCase>& LinkCases() {
    static const std::vector<LinkCase> cases = {
        {"link to a directory outside", true, true},
        {"link to a file outside", false, true},
        {"dangling link to outside", false, true},
        {"chain of links to a file outside", false, true},
        {"link to a directory inside", true, false},
    };
    return cases;
}

OutsideDir::OutsideDir(const std::vector<std::string>& files, const std::string& content) {
    for (const auto& f : files) WriteFileBytes(dir_.file(f), content);
}

std::map<std::string, std::string> OutsideDir::Snapshot() const {
    std::map<std::string, std::string> out;
    // Directories are listed too, so a new empty one shows up. The iterator does not descend into
    // linked directories.
    for (const auto& e : fs::recursive_directory_iterator(path()))
        out[fs::relative(e.path(), path()).string()] = e.is_regular_file() ? ReadFileBytes(e.path()) : "<dir>";
    return out;
}

namespace {
void Link(const std::string& target, const std::string& name) {
    // Throws also when the name exists, so each case needs a working directory without leftovers
    // such as "sub" or "hop".
    if (symlink(target.c_str(), name.c_str()) != 0) throw std::runtime_error("symlink " + name);
}
}  // namespace

std::string MakeLink(const LinkCase& c, const OutsideDir& out, const std::string& file) {
    // Cases are told apart by their text, which must match LinkCases exactly; anything else falls
    // through to the inside link.
    const std::string what = c.what;
    if (what == "link to a directory outside") {
        Link(out.path(), "sub");
        return "sub\\" + file;
    }
    if (what == "link to a file outside") {
        Link(out.path() + "/" + file, file);
        return file;
    }
    if (what == "dangling link to outside") {
        Link(out.path() + "/never-" + file, file);
        return file;
    }
    if (what == "chain of links to a file outside") {
        Link(out.path() + "/" + file, "hop");
        Link("hop", file);
        return file;
    }
    // Inside: a real directory with a copy of the file, reached by a link.
    fs::create_directory("real");
    fs::copy_file(out.path() + "/" + file, "real/" + file);
    Link("real", "sub");
    return "sub\\" + file;
}
