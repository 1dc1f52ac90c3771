// Small helpers shared by the parts of zarnsim: the clock, byte dumps, the
// seeded random numbers that make fault injection and fixtures repeatable.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// Milliseconds on a monotonic clock.
int64_t NowMs();

// Bytes as they would be read in a trace: printable ASCII as itself,
// everything else (and '<') as <xx>.
std::string Visible(const std::string& bytes);
// Bytes as hex pairs separated by blanks: "1E 35 41 0D 36 1F".
std::string Hex(const std::string& bytes);

// A small deterministic generator (splitmix64): the same seed gives the same
// numbers on every machine and library.
struct Rng {
    uint64_t state = 1;
    explicit Rng(uint64_t seed = 1) : state(seed) {}
    uint64_t Next();
    // 0 <= result < n (n > 0).
    uint64_t Below(uint64_t n) { return Next() % n; }
    // true with probability p (0..1).
    bool Chance(double p);
};

// Terminal number as the link writes it: '0' + n.
inline char TermDigit(int n) { return char('0' + n); }
// Two digits with a leading zero, as file names carry the terminal number.
std::string TermNN(int n);

}  // namespace sim
