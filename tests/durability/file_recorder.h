// A recording file system for the power-cut tests: the real calls run, and
// every change a disk would have to keep (a write, a truncation, a file
// made, removed or renamed) is logged with the syncs between them. From the
// log, DiskAt builds the files as a disk could hold them after a power cut
// at any point: the synced changes, plus any chosen part of the rest.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct DiskEvent {
    enum Kind { Write, Trunc, Create, Unlink, Rename, Sync, DirSync, Reply } kind;
    std::string path;  // relative to the root; a directory: "." for the root
    std::string to;    // Rename
    int inode = 0;     // Write, Trunc, Sync, Create: the file's own identity
    uint64_t off = 0;  // Write: position; Trunc: length
    std::string data;  // Write
};

// Files by name, each an inode's bytes: what a disk holds.
struct Disk {
    std::map<std::string, int> names;
    std::map<int, std::string> inodes;
    std::vector<std::string> dirs;  // directories beneath the root
    std::map<std::string, std::string> Files() const;  // name -> bytes
};

class FileRecorder {
public:
    // Starts recording beneath root (the working directory): its files as
    // they stand are the synced starting point.
    explicit FileRecorder(const std::string& root);
    ~FileRecorder();  // the real calls again
    FileRecorder(const FileRecorder&) = delete;
    FileRecorder& operator=(const FileRecorder&) = delete;

    void MarkReply();  // a reply reached the line
    const std::vector<DiskEvent>& log() const;
    const Disk& start() const;
};

// A power cut after the first `at` events: the states a disk may hold.
// Each is the synced changes plus none, each prefix and all of the
// changes not yet synced, each one of them alone (written back out of
// order), and, for the write after a prefix, its first sector alone (a
// torn write).
std::vector<Disk> DisksAt(const Disk& start, const std::vector<DiskEvent>& log, size_t at);

// Writes a disk's files into an empty directory.
void WriteDisk(const Disk& disk, const std::string& dir);
