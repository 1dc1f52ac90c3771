// Pieces the archive benchmarks share: a clock, running a program, and a
// large archive with its image from before a few records changed.
#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

double NowSeconds();
// Runs a program found on PATH and waits; its standard output goes to
// out_path when given. Returns its exit status, -1 when it could not run.
int RunProgram(const std::vector<std::string>& args, rusage* usage = nullptr, const char* out_path = nullptr);
// The number of the i-th of `changed` records spread evenly over `records`.
long ChangedRecord(int i, long records, int changed);
// Writes `records` records of rec_len bytes, made by make(out, k, mark), as
// the image (mark 'r') and the archive, in which the `changed` records carry
// mark 'N'.
void MakeArchiveAndImage(const std::string& arc, const std::string& img, long records, int changed, int rec_len,
                         void (*make)(char* out, long k, char mark));

// The floor of an update series: one pass over both files with pread in
// large blocks and memcmp, looking closer only at blocks that differ, which
// finds every record of rec_len bytes that differs, reading block_bytes at
// a time. Returns the seconds of the pass; *differing gets the number of
// records found.
double ScanSeconds(const std::string& a, const std::string& b, long rec_len, size_t block_bytes, long* differing);
// The best (least) of `runs` scans with each of two block sizes (64 KiB, 1 MiB).
double BestScanSeconds(const std::string& a, const std::string& b, long rec_len, int runs, long* differing);
// Bytes the process has read through read-like system calls so far
// (rchar of /proc/PID/io; pid 0: this process), or -1.
long long ReadBytesOf(int pid);
