/*
 * Runs the DOS-style file helpers on real files in a temporary directory and checks both their
 * results and what is left on disk. Names are passed in writable arrays because the helpers fold
 * them to lower case in place, and positions count from one. The result codes differ: a read gives
 * a byte count or -1, writing and truncating give 0 for success and 1 for failure, and FileExist
 * gives 1 or 0. A search starts with FindFirst and goes on with FindNext, both leaving the found
 * name in the shared FindFile_Name. The last test maps names only and touches no file.
 */
#include "util/files.h"

#include "support/temp_dir.h"
#include "util/file_ops.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <string>

using namespace zarn::util;

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override { dir.Enter(); }
    TempDir dir;
};

TEST_F(FilesTest, ReadFromFileHonoursOneBasedPositions) {
    WriteFileBytes("ten", "0123456789");
    // With ten bytes, position 11 is just past the end and reads 0 bytes, while 12 and 0 are
    // errors. Position 5 is the byte at index 4, so asking for 100 from there gives the last six.
    struct Case { long offset, want; int result; std::string bytes; } cases[] = {
        {11, 5, 0, ""}, {12, 5, -1, ""}, {0, 5, -1, ""}, {5, 100, 6, "456789"}, {1, 3, 3, "012"},
    };
    for (auto& c : cases) {
        char name[] = "TEN";
        // The old content shows that a read of 0 bytes still ends the buffer as an empty string.
        char buf[128] = "junk";
        int r = ReadFromFile(name, buf, c.offset, c.want);
        EXPECT_EQ(r, c.result) << c.offset;
        // On an error r is -1, which as a size would be enormous, so the string is built only for
        // a real count.
        if (r >= 0) {
            EXPECT_EQ(std::string(buf, size_t(r)), c.bytes);
        }
        if (r == 0) {
            EXPECT_EQ(buf[0], 0);
        }
        EXPECT_STREQ(name, "ten");
    }
    char missing[] = "missing";
    char buf[8];
    EXPECT_EQ(ReadFromFile(missing, buf, 1, 4), -1);
    EXPECT_FALSE(PathExists("missing"));
}

// Whatever the name names at each read is what is read: the file written in
// place (longer, shorter), another file put in its place, no file. A file
// read for one scope is read again for a narrower one, and refused.
TEST_F(FilesTest, ReadFromFileReadsWhatTheNameNamesNow) {
    // The name is copied for each call since the helper may change it, which a string literal
    // doesn't allow.
    auto read = [](const char* file, long offset, long n, FileScope scope = FileScope::Anywhere) {
        char name[64], buf[64];
        std::snprintf(name, sizeof name, "%s", file);
        int r = ReadFromFile(name, buf, offset, n, scope);
        return r < 0 ? std::string("error") : std::string(buf, size_t(r));
    };
    WriteFileBytes("arc", "abcdef");
    EXPECT_EQ(read("arc", 1, 3), "abc");
    EXPECT_EQ(read("arc", 4, 3), "def");
    WriteFileBytes("arc", "ABCDEFGH");
    EXPECT_EQ(read("arc", 4, 10), "DEFGH");
    WriteFileBytes("arc", "xy");
    EXPECT_EQ(read("arc", 2, 10), "y");
    EXPECT_EQ(read("arc", 4, 1), "error");
    WriteFileBytes("new", "123456");
    // The name now leads to another file, so a descriptor kept from the earlier reads would still
    // give "xy".
    ASSERT_EQ(rename("new", "arc"), 0);
    EXPECT_EQ(read("arc", 1, 3), "123");
    ASSERT_EQ(unlink("arc"), 0);
    EXPECT_EQ(read("arc", 1, 3), "error");

    ASSERT_EQ(mkdir("sub", 0755), 0);
    WriteFileBytes("sub/in", "inside");
    ASSERT_EQ(chdir("sub"), 0);
    EXPECT_EQ(read("../sub/in", 1, 6), "inside");
    // The path ends inside the working directory but climbs out of it on the way, which is enough
    // for WorkDir to refuse it.
    EXPECT_EQ(read("../sub/in", 1, 6, FileScope::WorkDir), "error");
    ASSERT_EQ(chdir(".."), 0);
}

TEST_F(FilesTest, WriteToFileNeverLeavesAGap) {
    // Position 11 appends, 12 would leave the eleventh byte undefined and is refused with the file
    // unchanged, and 1 overwrites two bytes without shortening the rest.
    struct Case { long offset; int result; std::string after; } cases[] = {
        {11, 0, "0123456789ab"}, {12, 1, "0123456789"}, {1, 0, "ab23456789"},
    };
    for (auto& c : cases) {
        WriteFileBytes("ten", "0123456789");
        char name[] = "ten";
        EXPECT_EQ(WriteToFile(name, "ab", c.offset, 2), c.result);
        EXPECT_EQ(ReadFileBytes("ten"), c.after);
    }
    char a[] = "NEW1";
    EXPECT_EQ(WriteToFile(a, "xy", 1, 2), 0);
    EXPECT_EQ(ReadFileBytes("new1"), "xy");
    char b[] = "new2";
    // The refusal comes after the file has been made: a failed write to a new name leaves an empty
    // file behind.
    EXPECT_EQ(WriteToFile(b, "xy", 2, 2), 1);
    EXPECT_TRUE(PathExists("new2"));
    EXPECT_EQ(ReadFileBytes("new2"), "");
}

TEST_F(FilesTest, CreateTruncDeleteAndExist) {
    WriteFileBytes("f", "abc");
    char f[] = "F";
    EXPECT_EQ(FileExist(f), 1);
    EXPECT_STREQ(f, "f");
    // Creating a file that exists empties it.
    CreateFile(f);
    EXPECT_EQ(ReadFileBytes("f"), "");
    WriteFileBytes("f", "abcdef");
    EXPECT_EQ(TruncFile(f, 2), 0);
    EXPECT_EQ(ReadFileBytes("f"), "ab");
    EXPECT_EQ(TruncFile(f, 0), 0);
    EXPECT_EQ(ReadFileBytes("f"), "");
    DeleteFile(f);
    EXPECT_EQ(FileExist(f), 0);
    char none[] = "none";
    // Truncating to 0 doesn't create a missing file; it fails.
    EXPECT_EQ(TruncFile(none, 0), 1);
    mkdir("adir", 0755);
    char d[] = "adir";
    EXPECT_EQ(FileExist(d), 0);  // directories are not files
}

TEST_F(FilesTest, FindFirstMatchesOrdinaryFilesCaseBlind) {
    // The hidden file and the directory below also end in .i05, yet the search must pass over
    // them, so FindNext finds nothing more.
    WriteFileBytes("clienti.i05", "");
    WriteFileBytes("altro.i06", "");
    WriteFileBytes(".hidden.i05", "");
    mkdir("dir.i05", 0755);
    char pat[] = "*.I05";
    ASSERT_NE(FindFirst(pat), 0);
    EXPECT_STREQ(FindFile_Name.data(), "clienti.i05");
    EXPECT_EQ(FindNext(), 0);
    EXPECT_STREQ(FindFile_Name.data(), "");
    char q[] = "altro.i0?";
    ASSERT_NE(FindFirst(q), 0);
    EXPECT_STREQ(FindFile_Name.data(), "altro.i06");
    char nothing[] = "*.zz";
    EXPECT_EQ(FindFirst(nothing), 0);
    EXPECT_STREQ(FindFile_Name.data(), "");
}

TEST(DosNames, MapToLinuxPathsAndTerminalNamesStayInside) {
    // The drive letter is dropped and backslashes become slashes, but case is kept. A drive, a
    // leading slash or a ".." component makes a terminal's name refused, even where the mapped
    // path looks relative, as for "c:cli.dat"; two dots within a component, as in "a..b", do no
    // harm.
    struct Case { const char* dos; const char* path; bool safe; } cases[] = {
        {"cli.dat", "cli.dat", true},
        {"dati\\cli.dat", "dati/cli.dat", true},
        {"C:\\DATI\\CLI.DAT", "/DATI/CLI.DAT", false},
        {"c:cli.dat", "cli.dat", false},
        {"../x", "../x", false},
        {"/tmp/x", "/tmp/x", false},
        {"a/../../x", "a/../../x", false},
        {"..\\x", "../x", false},
        {"a..b", "a..b", true},
        {"", "", false},
    };
    for (auto& c : cases) {
        char out[64];
        DosNameToPath(c.dos, out, sizeof out);
        EXPECT_STREQ(out, c.path) << c.dos;
        EXPECT_EQ(IsSafeTerminalName(c.dos), c.safe) << c.dos;
    }
}
