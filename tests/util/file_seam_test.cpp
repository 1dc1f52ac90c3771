// The descriptor helpers under faults of the system call table: short
// transfers and EINTR are completed, real failures are told, and the record
// reader serves whole records across its blocks.
#include "util/files.h"
#include "util/record_reader.h"

#include "support/file_faults.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace zarn::util;

namespace {

// Each test works in a fresh current directory, so short relative names such as "f" can't meet
// files of another test.
class FileSeamTest : public ::testing::Test {
protected:
    void SetUp() override { dir.Enter(); }
    // O_CREAT makes a missing file. A failed open is reported but doesn't stop the test, so later
    // checks may fail along with it.
    FileHandle Open(const char* name) {
        FileHandle f = OpenRegularFile(name, O_RDWR | O_CREAT);
        EXPECT_TRUE(f.is_open());
        return f;
    }
    TempDir dir;
};

TEST_F(FileSeamTest, WritesAndReadsAreCompletedOrTold) {
    const std::string bytes = "0123456789abcdef";
    // In the first row the 16 bytes go out in three calls: 5, then 3, and a third for the
    // remaining 8. WriteFull must move on in both the buffer and the file position after each
    // part.
    struct Case {
        const char* what;
        std::vector<FileFault> faults;
        bool ok;
        int err;
    } cases[] = {
        {"short write completed", {{FileOp::Pwrite, 1, "", 0, 5}, {FileOp::Pwrite, 2, "", 0, 3}}, true, 0},
        {"interrupted write resumed", {{FileOp::Pwrite, 1, "", EINTR}}, true, 0},
        {"no progress is a full disk", {{FileOp::Pwrite, 1, "", 0, 0}}, false, ENOSPC},
        {"short write, then full", ShortWrite(1, "", 4), false, ENOSPC},
        {"EIO", {{FileOp::Pwrite, 1, "", EIO}}, false, EIO},
        {"only another file fails", {{FileOp::Pwrite, 1, "other", EIO, -1, 0}}, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFileBytes("f", "");
        FileHandle f = Open("f");
        {
            FileFaultPlan plan(c.faults);
            // Cleared so that a value left by an earlier row can't satisfy the check. In the row
            // where a write makes no progress, ENOSPC has to come from WriteFull, as a write
            // returning 0 gives no error of its own.
            errno = 0;
            // Position 2 lies beyond the end of the empty file, so a completed write leaves two
            // zero bytes in front of the text.
            EXPECT_EQ(WriteFull(f.fd(), bytes.data(), bytes.size(), 2), c.ok);
            if (!c.ok) {
                EXPECT_EQ(errno, c.err);
            }
        }
        if (c.ok) {
            EXPECT_EQ(ReadFileBytes("f"), std::string(2, '\0') + bytes);
        }
    }

    WriteFileBytes("f", bytes);
    FileHandle f = Open("f");
    char buf[32];
    {
        // From position 1 there are 15 bytes left: the first read gives 3, the second is
        // interrupted, and the other 12 must still arrive.
        FileFaultPlan plan({{FileOp::Pread, 1, "f", 0, 3}, {FileOp::Pread, 2, "f", EINTR}});
        EXPECT_EQ(ReadFull(f.fd(), buf, sizeof buf, 1), long(bytes.size() - 1));  // short only at the end
        EXPECT_EQ(std::string(buf, bytes.size() - 1), bytes.substr(1));
    }
    {
        FileFaultPlan plan({{FileOp::Pread, 1, "f", EIO}});
        EXPECT_EQ(ReadFull(f.fd(), buf, 4, 0), -1);
    }
    {
        FileFaultPlan plan({{FileOp::Fsync, 1, "f", EIO}});
        EXPECT_FALSE(SyncFile(f.fd()));
        EXPECT_EQ(errno, EIO);
        EXPECT_TRUE(SyncFile(f.fd()));  // the second call is sound
    }
}

TEST_F(FileSeamTest, NamedHelpersTellAFailedWrite) {
    WriteFileBytes("ten", "0123456789");
    char name[] = "TEN";
    {
        FileFaultPlan plan(ShortWrite(1, "ten", 1));
        EXPECT_EQ(WriteToFile(name, "abc", 11, 3), 1);
    }
    {
        FileFaultPlan plan({{FileOp::Ftruncate, 1, "ten", EIO}});
        EXPECT_EQ(TruncFile(name, 2), 1);
    }
    {
        FileFaultPlan plan({{FileOp::Fstat, 1, "ten", EIO}});
        EXPECT_EQ(ReadFromFile(name, name, 1, 1), -1);  // no length, no read
    }
    // Position 11 appends to the ten digits. The result is the same whether or not the failed
    // write left its one byte there, and the ten digits show that the failed truncation removed
    // nothing.
    EXPECT_EQ(WriteToFile(name, "abc", 11, 3), 0);
    EXPECT_EQ(ReadFileBytes("ten"), "0123456789abc");
}

TEST_F(FileSeamTest, HandlesCloseOnceAndMoveOwnership) {
    FileHandle a = Open("a");
    int fd = a.fd();
    FileHandle b = std::move(a);
    EXPECT_FALSE(a.is_open());
    EXPECT_EQ(b.fd(), fd);
    // The new file is opened before the old handle is overwritten, so it can't get the same
    // descriptor number, and the check on fd below really tests the closing.
    b = Open("b");  // the first descriptor is closed
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    // Release gives up ownership: Close then has nothing to close, and the test must close the
    // descriptor itself.
    int kept = b.Release();
    b.Close();
    EXPECT_NE(fcntl(kept, F_GETFD), -1);
    close(kept);
    mkdir("d", 0755);
    // A plain open for reading would succeed on a directory, so the helper has to refuse it by
    // kind.
    EXPECT_FALSE(OpenRegularFile("d", O_RDONLY).is_open());
}

TEST_F(FileSeamTest, RecordReaderServesWholeRecordsAcrossBlocks) {
    std::string file;
    for (int k = 1; k <= 40; ++k) file += "rec" + std::string(k < 10 ? "0" : "") + std::to_string(k) + "\n";
    file += "cut";  // a trailing part is not a record
    WriteFileBytes("recs", file);
    FileHandle f = Open("recs");
    const size_t len = 6;
    std::vector<char> block(64);  // ten records a block at most
    // The file has 40 * 6 + 3 = 243 bytes, and the division by 6 drops the trailing part.
    RecordReader r(f.fd(), len, uint64_t(FileLength(f.fd())) / len, block.data(), block.size(), 12);
    EXPECT_EQ(r.count(), 40u);
    // The order steps forward, goes back from 9 to 4, jumps to the last record and returns to the
    // middle, so blocks have to be loaded again in both directions.
    for (uint64_t k : {1, 2, 3, 9, 4, 40, 17}) {
        const char* rec = r.At(k);
        ASSERT_NE(rec, nullptr) << k;
        EXPECT_EQ(std::string(rec, len), file.substr((k - 1) * len, len)) << k;
    }
    EXPECT_EQ(r.At(0), nullptr);
    EXPECT_EQ(r.At(41), nullptr);
    {
        // The last record served was 17, and no block of ten holds both 17 and 30, so this call
        // must read and meets the fault.
        FileFaultPlan plan({{FileOp::Pread, 1, "recs", EIO}});
        EXPECT_EQ(r.At(30), nullptr);
    }
    // Record 25 is still within the count given at construction, so the refusal has to come from
    // the read.
    ASSERT_EQ(ftruncate(f.fd(), 0), 0);  // cut meanwhile
    EXPECT_EQ(r.At(25), nullptr);
}

}  // namespace
