// Faults in the file system calls of the core, through the table of
// util/file_ops.h. A plan lists faults; while it lives, every call of the
// table is counted against them and the real call runs unless one fires.
//
//   FileFaultPlan plan({{FileOp::Pwrite, 2, "zarnsts.tmp", ENOSPC}});
//
// makes the second pwrite on the status file fail with ENOSPC.
#pragma once

#include <cerrno>
#include <string>
#include <vector>

enum class FileOp { Open, Close, Pread, Pwrite, Ftruncate, Fstat, Stat, Flock, Fsync, Fdatasync, Rename, Unlink, Mkdir, Opendir };

struct FileFault {
    FileOp op;
    int nth = 1;       // the first matching call that fails (from 1)
    std::string path;  // only calls on a path containing this; empty: any
    int err = EIO;     // errno of the failure
    // A pwrite or pread that moves only this many bytes instead of failing;
    // -1: the call fails.
    long only_bytes = -1;
    int times = 1;  // matching calls that fail from the nth on; 0: all
};

class FileFaultPlan {
public:
    explicit FileFaultPlan(std::vector<FileFault> faults);
    ~FileFaultPlan();  // the real calls again
    FileFaultPlan(const FileFaultPlan&) = delete;
    FileFaultPlan& operator=(const FileFaultPlan&) = delete;

    // Faults that fired so far.
    int fired() const;
    // The fault is gone: from here on every call is the real one.
    void Lift();
};

// A write that stops after `bytes` and then finds the disk full, as a real
// short write does: the two faults for the nth pwrite on path.
std::vector<FileFault> ShortWrite(int nth, const std::string& path, long bytes);

// The ways a write fails that every file of the core must come through: a
// short write, EIO and ENOSPC, each for the nth pwrite on path.
struct WriteFaultKind {
    const char* name;
    std::vector<FileFault> (*faults)(int nth, const std::string& path);
};
extern const WriteFaultKind kWriteFaults[3];
