// Line faults made on purpose: bytes corrupted (one bit flipped), dropped or
// duplicated at a given rate, and writes split at random points. Everything
// comes from one seeded generator per direction, so a run with the same seed
// makes the same faults in the same sequence of messages.
//
// At most max_per_unit faults hit one message (a unit is one message written
// by the simulator, or the bytes received up to an end byte or CR). With the
// default of one, every damaged frame is one that the check byte exposes: two
// faults in one frame can cancel in an XOR check, which no repeat could then
// repair.
#pragma once

#include "sim_common.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct FaultConfig {
    double rate = 0;          // chance per byte of a fault
    bool corrupt = true;
    bool drop = true;
    bool duplicate = true;
    bool on_tx = true;        // simulator -> driver
    bool on_rx = true;        // driver -> simulator
    int max_per_unit = 1;     // 0: no limit
    double split = 0;         // chance per byte boundary of a split write
    int split_delay_ms = 20;  // a split piece waits up to this long
    uint64_t seed = 1;

    bool Active() const { return rate > 0 && (corrupt || drop || duplicate) && (on_tx || on_rx); }
};

struct FaultStats {
    long corrupted = 0, dropped = 0, duplicated = 0, splits = 0;
    long Total() const { return corrupted + dropped + duplicated; }
};

// One fault-making direction.
struct FaultLine {
    FaultConfig cfg;
    bool enabled = false;  // this direction takes faults
    Rng rng;
    int in_unit = 0;       // faults so far in the current unit
    FaultStats stats;

    FaultLine() = default;
    FaultLine(const FaultConfig& c, bool on, uint64_t salt) : cfg(c), enabled(on), rng(c.seed * 1000003u + salt) {}

    // Applies faults to bytes. end_unit_at: the byte that closes a unit on
    // this stream (0x1F framed, CR plain); -1 when the whole call is one unit.
    std::string Apply(const std::string& bytes, int end_unit_at);
};

// A write cut into pieces: each piece with the delay before it.
struct Piece {
    std::string bytes;
    int delay_ms = 0;
};
std::vector<Piece> SplitWrite(const std::string& bytes, const FaultConfig& cfg, Rng& rng, FaultStats& stats);

// "corrupt,drop,dup" -> the kinds; false on an unknown word.
bool ParseFaultKinds(const std::string& list, FaultConfig& cfg);

}  // namespace sim
