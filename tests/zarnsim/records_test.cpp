// The simulator's own view of archive records, against which the driver's
// conversions are checked.
#include "../../tools/zarnsim/records.h"

#include <gtest/gtest.h>

using namespace sim;

namespace {

TEST(SimRecords, DeclarationsGiveTheFieldWidths) {
    std::vector<Field> f;
    ASSERT_TRUE(ParseDeclaration("S5U2D3", &f));
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0].width, 5);
    EXPECT_EQ(f[1].width, 5);
    EXPECT_EQ(f[2].width, 9);
    EXPECT_EQ(PcRecordLength(f), 22);
    ASSERT_TRUE(ParseDeclaration("S120I1D4U3", &f));
    EXPECT_EQ(PcRecordLength(f), 120 + 4 + 11 + 7 + 3);
    // Widths the fixture must not rely on are refused.
    for (const char* bad : {"X1", "U4", "I0", "D5", "S0", "S012", "S", "S1234"}) EXPECT_FALSE(ParseDeclaration(bad, &f)) << bad;
}

TEST(SimRecords, PcAndTerminalRecordsConvertBothWays) {
    std::vector<Field> f;
    ParseDeclaration("S5U2D3", &f);
    std::string pc = "ab     123      -45@\r\n";
    EXPECT_EQ(MakePcRecord(f, {"ab", "123", "-45"}), pc);
    EXPECT_EQ(PcToTerminal(f, pc), "ab\x01" "123\x01-45");
    EXPECT_EQ(TerminalToPc(f, "ab\x01" "123\x01-45"), pc);
    // Empty fields, fewer values than fields, blanks inside a number.
    EXPECT_EQ(TerminalToPc(f, "\x01\x01"), std::string(19, ' ') + "@\r\n");
    EXPECT_EQ(TerminalToPc(f, "ab"), "ab   " + std::string(14, ' ') + "@\r\n");
    EXPECT_EQ(PcToTerminal(f, "ab   " " 1 2 " "         @\r\n"), "ab\x01" "12\x01");
    // An 8-bit byte is an ordinary character; control bytes are blanks at
    // the end of a text field.
    EXPECT_EQ(PcToTerminal(f, "\xE9\t  \x01" "    7" "        1@\r\n"), "\xE9\x01" "7\x01" "1");
}

TEST(SimRecords, SplittingAndJoining) {
    EXPECT_EQ(SplitAt("a\x0C\x0C" "b\x0C", '\x0C'), (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_EQ(JoinWith({"a", "", "b"}, '\x01'), "a\x01\x01" "b");
    EXPECT_EQ(SplitRecords("abcdefg", 3), (std::vector<std::string>{"abc", "def"}));
    EXPECT_TRUE(SplitRecords("abc", 0).empty());
}

}  // namespace
