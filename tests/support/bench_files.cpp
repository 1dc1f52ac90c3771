/*
 * Times and runs programs for the benchmarks and writes their input: two files of equal length
 * that differ only in a few evenly spread records. MakeArchiveAndImage walks the records once and
 * asks ChangedRecord for the next number to mark.
 */
#include "support/bench_files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdio>

extern char** environ;

double NowSeconds() {
    timespec ts;
    // The monotonic clock ignores changes of the system time, so differences stay valid.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int RunProgram(const std::vector<std::string>& args, rusage* usage, const char* out_path) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out_path) posix_spawn_file_actions_addopen(&fa, 1, out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawnp returns its error number directly, so any non-zero value means no child to wait
    // for.
    if (rc != 0) return -1;
    int status = 0;
    wait4(pid, &status, 0, usage);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Takes the middle of each equal share: 4 of 100 records gives 13, 38, 63 and 88.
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
    std::vector<char> rec(size_t(rec_len) + 1);
    int next = 0;
    for (long k = 1; k <= records; k++) {
        make(rec.data(), k, 'r');
        std::fwrite(rec.data(), 1, size_t(rec_len), m);
        // Works because the numbers rise with next.
        if (next < changed && k == ChangedRecord(next, records, changed)) {
            make(rec.data(), k, 'N');
            next++;
        }
        std::fwrite(rec.data(), 1, size_t(rec_len), a);
    }
    std::fclose(a);
    std::fclose(m);
}
