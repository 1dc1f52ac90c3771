#include "config/config_reader.h"

#include "support/temp_dir.h"
#include "util/file_ops.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

using namespace zarn::config;

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override { dir.Enter(); }
    // Returns a copy of the shared result buffer, so a later lookup cannot change a value already
    // obtained.
    std::string Lookup(const std::string& content, const char* key) {
        WriteFileBytes("config.neb", content);
        return GestSetupNeb(key, ValoreConfigNeb);
    }
    TempDir dir;
};

TEST_F(ConfigTest, LookupRules) {
    struct Case { std::string content; const char* key; std::string value; } cases[] = {
        {"cf = Abc Def\r\n", "CF", "Abc Def"},
        {"ONLINE=25   // seconds\r\n", "ONLINE", "25"},
        {"ONLINE=25/* c */\r\n", "ONLINE", "25"},
        {"PATH=a/b\r\n", "PATH", "a/b"},
        {"   STX = 1\r\n", "STX", "1"},
        {"X STX = 1\r\n", "STX", ""},
        {"VISIBILE=1\r\nV=3\r\n", "V", "3"},
        {"P1=5-9:A\r\nP10=1:B\r\n", "P1", "5-9:A"},
        {"P10=1:B\r\n", "P1", ""},
        {"V=2\r\nV=4\r\n", "V", "2"},
        {"COM =", "COM", ""},
        {"COM=\r\n1,9600,E,7,1\r\n", "COM", "1,9600,E,7,1"},
        {"KEY = value  \t \r\n", "KEY", "value"},
        {"V=1", "V", "1"},
        {"Setup:ON LINE = x\r\n", "Setup:ON LINE", "x"},
        {"XV = 3\r\n", "V", ""},
        {"/* V = 9\r\nV = 5 */\r\n", "V", "5 */"},  // a block comment does not hide a setting
        {"STX\r\n = \r\n 2\n", "STX", "2"},
        {"A=1\nB=2\n", "B", "2"},
        {"K=\r\n", "K", ""},
    };
    for (auto& c : cases) EXPECT_EQ(Lookup(c.content, c.key), c.value) << c.content;
}

TEST_F(ConfigTest, MissingFileOrDirectoryGivesEmptyValues) {
    // Makes the buffer non-empty, so a lookup that left it untouched would fail the next check.
    ValoreConfigNeb[0] = 'x';
    EXPECT_STREQ(GestSetupNeb("V", ValoreConfigNeb), "");
    mkdir("config.neb", 0755);
    EXPECT_STREQ(GestSetupNeb("V", ValoreConfigNeb), "");
    EXPECT_STREQ(FileConfig.data(), "config.neb");
    rmdir("config.neb");
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    mkfifo("config.neb", 0600);  // must not hang the lookup
    EXPECT_STREQ(GestSetupNeb("V", ValoreConfigNeb), "");
}

TEST_F(ConfigTest, HostileFilesAreBounded) {
    // A 10 000-character value is cut to the buffer.
    std::string v = Lookup("CF=" + std::string(10000, 'a') + "\r\n", "CF");
    EXPECT_EQ(v, std::string(150, 'a'));
    // A NUL byte ends the text there, as a terminator would.
    EXPECT_EQ(Lookup(std::string("A=1\r\n\0B=2\r\n", 11), "B"), "");
    // The explicit length 7 keeps the bytes after the NUL, which a plain literal would lose.
    EXPECT_EQ(Lookup(std::string("A=x\0y\r\n", 7), "A"), "x");
    // A 200 KiB file: read up to its first 64 KiB.
    std::string big(200 * 1024, ' ');
    // Six characters replace six, so the size stays the same. V lies at offset 10, well inside the
    // 65536 bytes read, and W at 100000, beyond them.
    big.replace(10, 6, "V=4\r\n ");
    big.replace(100000, 5, "W=5\r\n");
    EXPECT_EQ(Lookup(big, "V"), "4");
    EXPECT_EQ(Lookup(big, "W"), "");
    // A smaller result buffer cuts too.
    WriteFileBytes("config.neb", "K=abcdef\r\n");
    char small[4];
    // Four bytes hold three characters and the terminator.
    EXPECT_STREQ(GestSetupNeb("K", small, sizeof small), "abc");
}

// Any change is seen at the next lookup: written in place (also with its
// old times put back, or again at once with the same size), replaced by
// another file, removed.
TEST_F(ConfigTest, AChangedFileIsSeenAtTheNextLookup) {
    WriteFileBytes("config.neb", "A = 1\r\n");
    struct stat st {};
    ASSERT_EQ(stat("config.neb", &st), 0);
    EXPECT_STREQ(GestSetupNeb("A", ValoreConfigNeb), "1");
    EXPECT_STREQ(GestSetupNeb("A", ValoreConfigNeb), "1");

    WriteFileBytes("config.neb", "A = 2\r\n");
    timespec old_times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, "config.neb", old_times, 0), 0);
    EXPECT_STREQ(GestSetupNeb("A", ValoreConfigNeb), "2");
    WriteFileBytes("config.neb", "A = 3\r\n");
    EXPECT_STREQ(GestSetupNeb("A", ValoreConfigNeb), "3");
    WriteFileBytes("other.neb", "A = 4\r\n");
    ASSERT_EQ(rename("other.neb", "config.neb"), 0);
    EXPECT_STREQ(GestSetupNeb("A", ValoreConfigNeb), "4");
    ASSERT_EQ(unlink("config.neb"), 0);
    EXPECT_STREQ(GestSetupNeb("A", ValoreConfigNeb), "");
}

TEST(ConfigNumber, ReadsTheLeadingDecimal) {
    struct Case { const char* text; int value; } cases[] = {
        {"", 0}, {"25", 25}, {"  -3x", -3}, {"+7", 7}, {"abc", 0}, {"12 34", 12}, {"65", 65}, {"32767", 32767},
    };
    for (auto& c : cases) EXPECT_EQ(ConfigNumber(c.text), c.value) << c.text;
}

// Work of one lookup on a text made by shape for size n, in characters looked at.
static unsigned long LookupSteps(const std::string& text, const char* key, std::string* value = nullptr) {
    char v[151];
    unsigned long steps = 0;
    FindConfigValue(text.c_str(), key, v, sizeof v, &steps);
    if (value) *value = v;
    return steps;
}

TEST_F(ConfigTest, LookupWorkGrowsWithTheFileNotWithItsSquare) {
    // One line of 60 000 blanks and the controller's setup question " ":
    // answered as before, from a single pass.
    EXPECT_EQ(Lookup(std::string(60000, ' ') + "\r\nV=1\r\n", " "), "");
    EXPECT_EQ(Lookup(std::string(60000, ' ') + "= yes\r\n", " "), "yes");
    EXPECT_EQ(Lookup(std::string(60000, ' ') + "V = 2\r\n", "V"), "2");

    // Texts where every position is a candidate, or the skip after the key
    // runs far: the work on 2n characters is at most twice that on n (plus
    // the key's length), and bounded by a few visits per character.
    struct Case {
        const char* key;
        std::string (*make)(size_t n);
    } cases[] = {
        {" ", [](size_t n) { return std::string(n, ' '); }},
        {" ", [](size_t n) { return std::string(n, ' ') + "=x"; }},
        {"  ", [](size_t n) { return std::string(n, '\t') + std::string(n, ' '); }},
        {"\n", [](size_t n) { return std::string(n, '\n'); }},
        {"   x", [](size_t n) { return std::string(n, ' ') + "x"; }},
        {"V", [](size_t n) { return std::string(n, 'V'); }},
        {"V", [](size_t n) {
             std::string s;
             while (s.size() < n) s += "V\r\n";
             return s;
         }},
        {"AB", [](size_t n) {
             std::string s;
             while (s.size() < n) s += "A ";
             return s;
         }},
    };
    for (const Case& c : cases) {
        const size_t n = 20000;
        std::string text = c.make(n);
        unsigned long one = LookupSteps(text, c.key);
        unsigned long two = LookupSteps(c.make(2 * n), c.key);
        size_t L = std::strlen(c.key);
        EXPECT_LE(two, 2 * one + 2 * L + 8) << "key '" << c.key << "'";
        EXPECT_LE(one, (L + 3) * (text.size() + 8)) << "key '" << c.key << "'";
    }
}
