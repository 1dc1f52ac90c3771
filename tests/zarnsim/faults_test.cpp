// Fault injection: repeatable, bounded per message, and writes split without
// losing a byte.
#include "../../tools/zarnsim/faults.h"
#include "../../tools/zarnsim/link_codec.h"

#include <gtest/gtest.h>

using namespace sim;

namespace {

// Joins encoded requests whose numbers go up by 255: 1, 256, 511 and so on. The tests that pass
// kEnd count each frame as one unit.
std::string Stream(int frames) {
    std::string s;
    for (int i = 0; i < frames; ++i) s += EncodeFrame("1X." + std::to_string(i * 255 + 1));
    return s;
}

// Lines a and b are built alike and must agree; c differs only in its last argument. The line
// built with false passes its input through despite the rate.
TEST(SimFaults, SameSeedSameFaults) {
    FaultConfig cfg;
    cfg.rate = 0.1;
    cfg.seed = 42;
    FaultLine a(cfg, true, 1), b(cfg, true, 1), c(cfg, true, 2);
    std::string in = Stream(200);
    std::string fa = a.Apply(in, kEnd);
    EXPECT_EQ(fa, b.Apply(in, kEnd));
    EXPECT_NE(fa, in);
    EXPECT_NE(fa, c.Apply(in, kEnd)) << "the two directions draw from different streams";
    FaultLine off(cfg, false, 1);
    EXPECT_EQ(off.Apply(in, kEnd), in);
}

TEST(SimFaults, AtMostTheGivenNumberPerMessage) {
    for (int max : {1, 2}) {
        FaultConfig cfg;
        cfg.rate = 1.0;  // every byte would be hit without the bound
        cfg.max_per_unit = max;
        FaultLine f(cfg, true, 1);
        std::string in = Stream(50);
        f.Apply(in, kEnd);
        // At rate 1.0 each frame uses up its full allowance, so 50 frames give exactly 50 or 100
        // faults.
        EXPECT_EQ(f.stats.Total(), 50 * max);
        // One call without an end byte is one unit.
        FaultLine g(cfg, true, 1);
        g.Apply("ABCDEFGH", -1);
        g.Apply("ABCDEFGH", -1);
        EXPECT_EQ(g.stats.Total(), 2 * max);
    }
    FaultConfig unlimited;
    unlimited.rate = 1.0;
    // Zero lifts the bound. With duplicate and drop off the output keeps its length, so it can be
    // compared with the input byte by byte.
    unlimited.max_per_unit = 0;
    unlimited.duplicate = unlimited.drop = false;
    FaultLine u(unlimited, true, 1);
    std::string out = u.Apply("ABCDEFGH", -1);
    EXPECT_EQ(u.stats.corrupted, 8);
    for (size_t i = 0; i < out.size(); ++i) {
        unsigned diff = static_cast<unsigned char>(out[i] ^ "ABCDEFGH"[i]);
        // Clearing the lowest set bit leaves zero only for a single bit: 4 & 3 is 0, but 6 & 5 is
        // 4. The test for non-zero rules out an unchanged byte.
        EXPECT_TRUE(diff && (diff & (diff - 1)) == 0) << "one bit flipped";
    }
}

TEST(SimFaults, KindsAreChosenFromTheList) {
    FaultConfig cfg;
    ASSERT_TRUE(ParseFaultKinds("drop", cfg));
    EXPECT_FALSE(cfg.corrupt || cfg.duplicate);
    cfg.rate = 1.0;
    cfg.max_per_unit = 0;
    FaultLine f(cfg, true, 1);
    EXPECT_EQ(f.Apply("ABCD", -1), "");
    // The same cfg is parsed again, so the drop chosen before must be switched off for both bytes
    // to come out doubled.
    ASSERT_TRUE(ParseFaultKinds("dup", cfg));
    FaultLine d(cfg, true, 1);
    EXPECT_EQ(d.Apply("AB", -1), "AABB");
    EXPECT_FALSE(ParseFaultKinds("corrupt,flip", cfg));
}

TEST(SimFaults, SplitWritesKeepEveryByte) {
    FaultConfig cfg;
    cfg.split = 0.3;
    cfg.split_delay_ms = 10;
    Rng rng(3);
    FaultStats st;
    std::string in = Stream(20);
    std::vector<Piece> pieces = SplitWrite(in, cfg, rng, st);
    std::string joined;
    for (const Piece& p : pieces) {
        joined += p.bytes;
        EXPECT_LE(p.delay_ms, 10);
        EXPECT_FALSE(p.bytes.empty());
    }
    EXPECT_EQ(joined, in);
    // Each split adds one piece, so n pieces mean n - 1 splits.
    EXPECT_EQ(long(pieces.size()) - 1, st.splits);
    // The fixed seed makes this count repeatable.
    EXPECT_GT(st.splits, 20);
    cfg.split = 0;
    EXPECT_EQ(SplitWrite(in, cfg, rng, st).size(), 1u);
}

}  // namespace
