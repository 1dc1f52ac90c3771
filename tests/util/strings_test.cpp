/*
 * Checks the string helpers with tables of small inputs, including empty strings and bytes above
 * 0x7F, which have to be compared and copied as they are.
 */
#include "util/strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace zarn::util;

TEST(ToLower, FoldsAsciiOnly) {
    // The literals are split after \xC0 because B is a hex digit too and would be taken into the
    // escape.
    struct Case { std::string in, out; } cases[] = {
        {"CONFIG.NEB", "config.neb"}, {"\xC0" "B", "\xC0" "b"}, {"", ""}, {"Mixed_09-Z", "mixed_09-z"},
    };
    for (auto& c : cases) {
        std::string s = c.in;
        EXPECT_EQ(ToLower(s.data()), s.data());
        EXPECT_EQ(s, c.out) << c.in;
    }
}

TEST(AllTrim, StripsTheSixBlanksOnly) {
    struct Case { std::string in, out; } cases[] = {
        {"  a b \t", "a b"}, {"\r\n", ""}, {"", ""}, {"x", "x"}, {"\xA0x", "\xA0x"},
        {"\v\fz\v", "z"}, {"a  b", "a  b"},
    };
    for (auto& c : cases) {
        char out[64];
        EXPECT_STREQ(AllTrim(c.in.c_str(), out), c.out.c_str()) << c.in;
    }
    // Source and destination may be the same array.
    char same[] = " N ";
    EXPECT_STREQ(AllTrim(same, same), "N");
}

TEST(StrstrIgnoreCase, FindsLeftmostCaseBlind) {
    // Unlike strstr, an empty search text is not found. The bytes 0xC8 and 0xE8 differ just by the
    // ASCII case bit and still must not match.
    struct Case { const char* where; const char* what; int at; } cases[] = {
        {"abcABC", "CA", 2}, {"ab", "abc", -1}, {"abc", "", -1}, {"", "a", -1},
        {"xyzKEY", "key", 3}, {"aab", "ab", 1}, {"\xE8x", "\xE8X", 0}, {"\xC8", "\xE8", -1},
    };
    for (auto& c : cases) {
        const char* r = strstrIgnoreCase(c.where, c.what);
        EXPECT_EQ(r ? int(r - c.where) : -1, c.at) << c.where << " / " << c.what;
    }
}
