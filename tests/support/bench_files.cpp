/*
 * Times work on large files: it writes a pair of files that differ in known records, runs programs
 * and collects their resource usage, and scans the pair as a baseline. MakeArchiveAndImage places
 * the changes by ChangedRecord, and ScanSeconds counts differing records given the same record
 * length. The scans report failure to open a file only as a count of zero.
 */
#include "support/bench_files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

extern char** environ;

double NowSeconds() {
    // The monotonic clock does not jump when the system time is set, so differences between two
    // calls stay meaningful.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int RunProgram(const std::vector<std::string>& args, rusage* usage, const char* out_path) {
    std::vector<char*> argv;
    // The pointers borrow the strings in args, which outlive the spawn; the null after them ends
    // the list.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out_path) posix_spawn_file_actions_addopen(&fa, 1, out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    // wait4 also gives the resource usage of this one child; a null usage skips that.
    wait4(pid, &status, 0, usage);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Takes the middle of the i-th of equal slices: 100 records with 4 changed give 13, 38, 63 and 88.
long ChangedRecord(int i, long records, int changed) { return 1 + (i * 2 + 1) * records / (2 * changed); }

void MakeArchiveAndImage(const std::string& arc, const std::string& img, long records, int changed, int rec_len,
                         void (*make)(char* out, long k, char mark)) {
    FILE* a = std::fopen(arc.c_str(), "wb");
    FILE* m = std::fopen(img.c_str(), "wb");
    if (!a || !m) {
        if (a) std::fclose(a);
        if (m) std::fclose(m);
        return;
    }
    // The spare byte leaves room for a terminating null from make; it is not written to either
    // file.
    std::vector<char> rec(size_t(rec_len) + 1);
    int next = 0;
    for (long k = 1; k <= records; k++) {
        make(rec.data(), k, 'r');
        std::fwrite(rec.data(), 1, size_t(rec_len), m);
        // One forward pass is enough because the numbers rise with next. That needs changed to be
        // at most records, or two numbers coincide and next stops advancing. Testing next first
        // also keeps a changed of 0 from dividing by zero.
        if (next < changed && k == ChangedRecord(next, records, changed)) {
            make(rec.data(), k, 'N');
            next++;
        }
        std::fwrite(rec.data(), 1, size_t(rec_len), a);
    }
    std::fclose(a);
    std::fclose(m);
}

double ScanSeconds(const std::string& a, const std::string& b, long rec_len, size_t block_bytes, long* differing) {
    // A whole number of records per block, so that a record never straddles two.
    size_t block = block_bytes - block_bytes % size_t(rec_len);
    // block_bytes must be at least rec_len: a block of 0 bytes would end the loop at once with
    // nothing found.
    std::vector<char> x(block), y(block);
    double t0 = NowSeconds();
    int fa = open(a.c_str(), O_RDONLY), fb = open(b.c_str(), O_RDONLY);
    long found = 0;
    for (off_t pos = 0; fa >= 0 && fb >= 0;) {
        ssize_t n = pread(fa, x.data(), block, pos);
        ssize_t m = pread(fb, y.data(), block, pos);
        if (n <= 0 && m <= 0) break;
        size_t common = size_t(std::max<ssize_t>(0, std::min(n, m)));
        if (std::memcmp(x.data(), y.data(), common) != 0)
            for (size_t r = 0; r < common; r += size_t(rec_len))
                if (std::memcmp(&x[r], &y[r], std::min(size_t(rec_len), common - r)) != 0) ++found;
        // Records present in just one file count as differing, rounded up: reads of 400 and 320
        // bytes with 40-byte records add (80 + 39) / 40 = 2.
        if (n != m) found += long((size_t(std::max(n, m)) - common + size_t(rec_len) - 1) / size_t(rec_len));
        pos += std::max(n, m);
    }
    if (fa >= 0) close(fa);
    if (fb >= 0) close(fb);
    if (differing) *differing = found;
    return NowSeconds() - t0;
}

double BestScanSeconds(const std::string& a, const std::string& b, long rec_len, int runs, long* differing) {
    // Larger than a real scan takes, so the first result replaces it; with runs 0 it is returned
    // as is.
    double best = 1e9;
    // The floor is the faster of two block sizes: which one is depends on
    // the machine's caches.
    for (int i = 0; i < runs; ++i)
        for (size_t block : {size_t(1) << 16, size_t(1) << 20})
            best = std::min(best, ScanSeconds(a, b, rec_len, block, differing));
    return best;
}

long long ReadBytesOf(int pid) {
    std::string path = pid ? "/proc/" + std::to_string(pid) + "/io" : std::string("/proc/self/io");
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return -1;
    long long rchar = -1;
    char line[128];
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "rchar: %lld", &rchar) == 1) break;
    std::fclose(f);
    return rchar;
}
