// One advise round trip of the DDE exchange (post, XTYP_ADVREQ, advise data
// to a zarn-dde process, its acknowledgement back) against a bare round trip
// of the same bytes over a Unix socket pair to an echoing process, measured
// in the same run. Prints median, 99th percentile and their ratios.
#include "platform/dde/dde.h"
#include "platform/loop/loop.h"
#include "support/process.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A terminal message as the driver offers it: digit, 16 parameters.
std::string Message() {
    // The text is 1 digit, 16 groups of a 0x01 byte, PARAM and a number (118 bytes), and a closing
    // NUL that counts in size(), so 120 bytes are sent.
    std::string m = "3";
    for (int i = 0; i < 16; i++) m += "\x01" "PARAM" + std::to_string(i);
    return m + '\0';
}

// Filled in by DdeInitialize in main; the callback and AdviseRoundTrip both depend on it, so
// neither may run before that.
uint32_t server_inst = 0;
bool loop_started_by_partner = false;
const std::string message = Message();

HDDEDATA BenchCallback(uint32_t type, uint32_t fmt, HCONV, HSZ, HSZ item, HDDEDATA, uint32_t, uint32_t) {
    switch (type) {
        case XTYP_CONNECT:
            return 1;
        case XTYP_ADVSTART:
            // main waits on this flag before it times anything.
            loop_started_by_partner = true;
            return 1;
        case XTYP_ADVREQ:
            // Each request gets a new handle over the same bytes, in the format the partner asked
            // for.
            return DdeCreateDataHandle(server_inst, reinterpret_cast<const uint8_t*>(message.data()),
                                       uint32_t(message.size()), 0, item, fmt, 0);
        default:
            return 0;
    }
}

// The echoing partner of the bare round trip: what it reads it writes back.
[[noreturn]] void Echo(int fd) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // End of file arrives once the parent closes its end. _exit leaves without flushing stdio
        // buffers or running exit handlers copied from the parent by fork.
        if (n <= 0) _exit(0);
        // A stream socket may take only part of the bytes, so the rest is offered again until the
        // whole block is back.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(fd, buf + done, size_t(n - done));
            if (w <= 0) _exit(0);
            done += w;
        }
    }
}

double BareRoundTrip(int fd, const std::string& bytes) {
    auto t0 = Clock::now();
    if (write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) return -1;
    char buf[65536];
    size_t got = 0;
    // The echo may come back in pieces, so bytes are counted rather than reads. Only one message
    // is under way at a time, so none of them belongs to another round.
    while (got < bytes.size()) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return -1;
        got += size_t(n);
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

double AdviseRoundTrip(HSZ topic, HSZ item) {
    auto t0 = Clock::now();
    DdePostAdvise(server_inst, topic, item);
    // The round is over when the count of unanswered advises for this topic and item falls to
    // zero; running out of time gives -1, which main counts as a failure.
    if (!platform::WaitUntil([&] { return DdeAdviseUnanswered(server_inst, topic, item) == 0; }, 5000)) return -1;
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Takes a copy, so sorting leaves the caller's samples in order. v must not be empty, as size() -
// 1 would wrap around.
double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    // Adding 0.5 rounds to the nearest index: for 5000 samples and p = 0.99, 4949.01 + 0.5 is cut
    // to 4949.
    size_t i = size_t(p * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(100, atoi(argv[1])) : 5000;

    // The bare partner is forked before the loop exists.
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
    pid_t echo = fork();
    if (echo == 0) {
        close(pair[0]);
        Echo(pair[1]);
    }
    close(pair[1]);

    char dir_template[] = "/tmp/zarn-bench-XXXXXX";
    if (!mkdtemp(dir_template)) return 1;
    setenv("ZARN_DDE_DIR", dir_template, 1);
    platform::LoopInit(argc, argv);
    if (DdeInitialize(&server_inst, BenchCallback, CBF_FAIL_POKES | CBF_FAIL_EXECUTES, 0) != DMLERR_NO_ERROR) {
        fprintf(stderr, "bench_dde_roundtrip: cannot open the DDE namespace\n");
        return 1;
    }
    HSZ service = DdeCreateStringHandle(server_inst, "bench", 0);
    HSZ topic = DdeCreateStringHandle(server_inst, "vud", 0);
    HSZ item = DdeCreateStringHandle(server_inst, "rxfile", 0);
    DdeNameService(server_inst, service, 0, DNS_REGISTER);

    int status = 1;
    {
        Process watcher(BuiltProgram("tools/zarn-dde"), {"watch", "bench", "vud", "rxfile", "--quiet"}, "");
        if (!platform::WaitUntil([] { return loop_started_by_partner; }, 5000)) {
            fprintf(stderr, "bench_dde_roundtrip: zarn-dde did not start its advise loop: %s\n",
                    watcher.Stderr().c_str());
        } else {
            // The bare round trip carries the bytes of one advise data frame.
            std::string frame_bytes(4 + 17 + 6 + message.size(), 'x');
            std::vector<double> bare, dde;
            for (int warm = 0; warm < 200; warm++) {
                BareRoundTrip(pair[0], frame_bytes);
                AdviseRoundTrip(topic, item);
            }
            // Alternating blocks, so that both see the same machine load.
            for (int done = 0; done < rounds; done += 100) {
                for (int i = 0; i < 100; i++) bare.push_back(BareRoundTrip(pair[0], frame_bytes));
                for (int i = 0; i < 100; i++) dde.push_back(AdviseRoundTrip(topic, item));
            }
            bool failed = std::count(dde.begin(), dde.end(), -1.0) || std::count(bare.begin(), bare.end(), -1.0);
            double bm = Percentile(bare, 0.5), b99 = Percentile(bare, 0.99);
            double dm = Percentile(dde, 0.5), d99 = Percentile(dde, 0.99);
            printf("rounds: %zu each, data %zu bytes\n", dde.size(), message.size());
            printf("bare Unix socket round trip:  median %8.1f us   p99 %8.1f us\n", bm, b99);
            printf("DDE advise round trip:        median %8.1f us   p99 %8.1f us\n", dm, d99);
            printf("ratio median %.2f  p99 %.2f  (goal: at most 3.00) %s\n", dm / bm, d99 / b99,
                   dm / bm <= 3.0 ? "met" : "missed");
            if (failed) fprintf(stderr, "bench_dde_roundtrip: some round trips failed\n");
            status = failed ? 1 : 0;
        }
    }
    DdeUninitialize(server_inst);
    close(pair[0]);
    waitpid(echo, nullptr, 0);
    std::filesystem::remove_all(dir_template);
    return status;
}
