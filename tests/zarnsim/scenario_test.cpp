// Scenario files: the built-in ones parse, and a bad line is refused with
// its number.
#include "../../tools/zarnsim/scenario.h"

#include <gtest/gtest.h>

using namespace sim;

namespace {

// Each built-in must be found by name, parse with result 0 and yield at least one step. The lookup
// is an ASSERT because there would be no text worth parsing after it fails, while a parse error is
// only an EXPECT, so the remaining built-ins are still tried.
TEST(SimScenario, BuiltinsParse) {
    for (const std::string& name : BuiltinNames()) {
        std::string text, err;
        ASSERT_TRUE(BuiltinScenario(name, &text));
        Scenario sc;
        EXPECT_EQ(ParseScenario(text, &sc, &err), 0) << name << ": " << err;
        EXPECT_FALSE(sc.steps.empty()) << name;
    }
}

TEST(SimScenario, StepsAndSettings) {
    const char* text =
        "name x   # a comment\n"
        "framing plain\n"
        "terminals 3-4\n"
        "terminals1 7-7\n"
        "timeout 1500\n"
        "faults 0.02\n"
        "split 0.1 5\n"
        "seed 9\n"
        "config KEY = A B\n"
        "ask Setup:ON LINE = OK\n"
        "ask NOKEY\n"
        "on 3,7 xload MAGAZZ own &\n"
        "on 4 wupdate ARC\\PREZZI all fail\n"
        "message A<01>B expect C<20>D\n"
        "debug X expect-any\n"
        "edit CLIENTI shrink 2\n";
    Scenario sc;
    std::string err;
    ASSERT_EQ(ParseScenario(text, &sc, &err), 0) << err;
    EXPECT_FALSE(sc.framed);
    // The two ranges come back as one list: 3-4 gives 3 and 4, 7-7 gives the single terminal 7.
    EXPECT_EQ(sc.Terminals(), (std::vector<int>{3, 4, 7}));
    EXPECT_EQ(sc.timeout_ms, 1500);
    EXPECT_DOUBLE_EQ(sc.fault_rate, 0.02);
    EXPECT_EQ(sc.split_delay_ms, 5);
    EXPECT_EQ(sc.seed, 9u);
    EXPECT_EQ(sc.config, (std::vector<std::string>{"KEY = A B"}));
    // Nine of the sixteen lines are settings and make no step; the two asks, two "on" lines,
    // message, debug and edit make the seven.
    ASSERT_EQ(sc.steps.size(), 7u);
    EXPECT_EQ(sc.steps[0].name, "Setup:ON LINE");
    EXPECT_EQ(sc.steps[0].text, "OK");
    EXPECT_TRUE(sc.steps[0].has_value);
    // Without an "=" the step has no value at all, which is kept apart from a value that is empty.
    EXPECT_FALSE(sc.steps[1].has_value);
    EXPECT_EQ(sc.steps[2].terms, (std::vector<int>{3, 7}));
    EXPECT_TRUE(sc.steps[2].with_next && sc.steps[2].own && sc.steps[2].own_given);
    EXPECT_TRUE(sc.steps[3].all && sc.steps[3].expect_fail);
    // The two digits between angle brackets are hexadecimal: <01> is the separator byte, and <20>
    // below becomes a blank.
    EXPECT_EQ(sc.steps[4].text, "A\x01" "B");
    EXPECT_EQ(sc.steps[4].answer, "C D");
    EXPECT_EQ(sc.steps[5].expect, Step::AnyAnswer);
    EXPECT_EQ(sc.steps[6].op, "shrink");
    // Steps keep their line in the file, settings included, so the seventh step reports 16.
    EXPECT_EQ(sc.steps[6].line, 16);
}

// The "&" after download and fill is accepted because another step follows each of them.
TEST(SimScenario, RetriesAndTheDiskSteps) {
    Scenario sc;
    std::string err;
    ASSERT_EQ(ParseScenario("retry-failed 5 20\ndownload &\nfill filler after-replies 3 &\nfree filler\n", &sc, &err), 0)
        << err;
    EXPECT_EQ(sc.retry_tries, 5);
    EXPECT_EQ(sc.retry_pause_ms, 20);
    ASSERT_EQ(sc.steps.size(), 3u);
    EXPECT_EQ(sc.steps[1].action, Action::Fill);
    EXPECT_EQ(sc.steps[1].name, "filler");
    EXPECT_EQ(sc.steps[1].count, 3);
    EXPECT_EQ(sc.steps[2].action, Action::Free);
    // With no "after-replies" the count stays 0.
    EXPECT_EQ(sc.steps[2].count, 0);
}

// Each text must give -1 and an error containing the paired words. Where the first line is good
// and the second bad, the number must be 2, so it follows the faulty line and not the start of the
// file. Terminals 1-2 and 2-3 are refused because both hold terminal 2.
TEST(SimScenario, BadLinesAreRefusedWithTheirNumber) {
    const std::pair<const char*, const char*> cases[] = {
        {"preload\nfly\n", "line 2"},
        {"preload extra\n", "line 1"},
        {"terminals 5-3\n", "line 1"},
        {"terminals 1,3\n", "line 1"},
        {"terminals 1-2\non 9 preload\n", "line 2"},
        {"terminals 1-2\nterminals1 2-3\n", "share"},
        {"on 1 ask X = 1\n", "line 1"},
        {"edit CLIENTI swap 2\n", "line 1"},
        {"message A<0G>\n", "line 1"},
        {"message A expect\n", "line 1"},
        {"preload &\n", "'&' on the last step"},
        {"faults 2\n", "line 1"},
        {"fill ../outside\n", "plain file name"},
        {"fill a/b\n", "plain file name"},
        {"free filler after-replies 3\n", "after-failures"},
        {"on 1 fill filler\n", "'on' does not apply"},
        {"retry-failed 3 x\n", "line 1"},
    };
    for (const auto& [text, want] : cases) {
        Scenario sc;
        std::string err;
        EXPECT_EQ(ParseScenario(text, &sc, &err), -1) << text;
        EXPECT_NE(err.find(want), std::string::npos) << text << " -> " << err;
    }
}

}  // namespace
