/*
 * Supplies the clock, byte dumps and random draws. Only Rng keeps state: each Next() advances it,
 * so repeatable runs need the same seed and the same order of draws.
 */
#include "sim_common.h"

#include <cstdio>
#include <ctime>

namespace sim {

int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string Visible(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        // '<' is escaped as well, so that Unescape can turn the result back into the same bytes.
        if (c >= 0x20 && c < 0x7F && c != '<') {
            out += char(c);
        } else {
            char b[8];
            snprintf(b, sizeof b, "<%02x>", c);
            out += b;
        }
    }
    return out;
}

std::string Hex(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        char b[4];
        snprintf(b, sizeof b, out.empty() ? "%02X" : " %02X", c);
        out += b;
    }
    return out;
}

uint64_t Rng::Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

bool Rng::Chance(double p) {
    // The two fixed outcomes use up no random number.
    if (p <= 0) return false;
    if (p >= 1) return true;
    // The top 53 bits, scaled by 2^-53, give a value from 0 up to but not including 1.
    return double(Next() >> 11) * (1.0 / 9007199254740992.0) < p;
}

std::string TermNN(int n) {
    char b[8];
    snprintf(b, sizeof b, "%02d", n);
    return b;
}

}  // namespace sim
