/*
 * Damages single bytes in one direction of the line and cuts writes into delayed pieces. Apply
 * keeps the current unit's fault count in in_unit between calls, so a message arriving in several
 * reads still has one limit. Both draw from a running generator, so adding or reordering draws
 * changes the faults that follow.
 */
#include "faults.h"

#include <sstream>

namespace sim {

std::string FaultLine::Apply(const std::string& bytes, int end_unit_at) {
    if (!enabled || cfg.rate <= 0) return bytes;
    if (end_unit_at < 0) in_unit = 0;
    std::string out;
    out.reserve(bytes.size() + 4);
    for (char ch : bytes) {
        bool room = cfg.max_per_unit <= 0 || in_unit < cfg.max_per_unit;
        if (room && rng.Chance(cfg.rate)) {
            // Pick one of the enabled kinds.
            int kinds[3];
            int n = 0;
            if (cfg.corrupt) kinds[n++] = 0;
            if (cfg.drop) kinds[n++] = 1;
            if (cfg.duplicate) kinds[n++] = 2;
            if (n > 0) {
                ++in_unit;
                switch (kinds[rng.Below(uint64_t(n))]) {
                case 0:
                    // Flips one of bits 0 to 6 and leaves bit 7 alone: 0x41 with bit 1 flipped
                    // becomes 0x43.
                    out += char(static_cast<unsigned char>(ch) ^ (1u << rng.Below(7)));
                    ++stats.corrupted;
                    break;
                case 1:
                    ++stats.dropped;
                    break;
                default:
                    out += ch;
                    out += ch;
                    ++stats.duplicated;
                    break;
                }
            } else {
                out += ch;
            }
        } else {
            out += ch;
        }
        // Tests the byte before damage, so an end byte that was dropped or corrupted still closes
        // the unit.
        if (end_unit_at >= 0 && static_cast<unsigned char>(ch) == end_unit_at) in_unit = 0;
    }
    return out;
}

// The pieces joined give the input again; the first has no delay, and empty input gives one empty
// piece.
std::vector<Piece> SplitWrite(const std::string& bytes, const FaultConfig& cfg, Rng& rng, FaultStats& stats) {
    std::vector<Piece> pieces(1);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && cfg.split > 0 && rng.Chance(cfg.split)) {
            Piece p;
            p.delay_ms = cfg.split_delay_ms > 0 ? int(rng.Below(uint64_t(cfg.split_delay_ms) + 1)) : 0;
            pieces.push_back(p);
            ++stats.splits;
        }
        pieces.back().bytes += bytes[i];
    }
    return pieces;
}

// Clears all three kinds first, so an empty list switches them all off and still returns true.
bool ParseFaultKinds(const std::string& list, FaultConfig& cfg) {
    cfg.corrupt = cfg.drop = cfg.duplicate = false;
    std::stringstream ss(list);
    std::string w;
    while (std::getline(ss, w, ',')) {
        if (w == "corrupt") cfg.corrupt = true;
        else if (w == "drop") cfg.drop = true;
        else if (w == "dup" || w == "duplicate") cfg.duplicate = true;
        else return false;
    }
    return true;
}

}  // namespace sim
