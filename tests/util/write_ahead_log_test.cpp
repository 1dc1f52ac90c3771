// The write-ahead log on real files: one sync per entry, changes that come
// back at the next start whatever of them reached the files, a start that
// stops at the first broken entry, checkpoints that leave nothing to
// replay, and failures that lose nothing.
#include "util/write_ahead_log.h"

#include "util/file_ops.h"

#include "support/file_faults.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

using namespace zarn::util;

namespace {

// Counts the syncs of the table.
int Syncs = 0;
// The counting wrappers go through RealFileSys, not FileSys: they are installed in FileSys
// themselves and would otherwise call themselves without end.
int CountingFdatasync(int fd) {
    ++Syncs;
    return RealFileSys.fdatasync(fd);
}
int CountingFsync(int fd) {
    ++Syncs;
    return RealFileSys.fsync(fd);
}

// Refuses a write that ends beyond the file's present size and lets overwriting through. In a file
// of 4 bytes, 4 bytes at position 0 end at 4 and pass; at position 1 they end at 5 and fail with
// ENOSPC.
ssize_t FullDiskPwrite(int fd, const void* buf, size_t n, off_t pos) {
    struct stat st;
    if (RealFileSys.fstat(fd, &st) == 0 && uint64_t(pos) + n > uint64_t(st.st_size)) {
        errno = ENOSPC;
        return -1;
    }
    return RealFileSys.pwrite(fd, buf, n, pos);
}

class WriteAheadLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.Enter();
        // FileSys is shared by the whole program, so each test starts from the real table before
        // the two counting calls are put in.
        FileSys = RealFileSys;
        FileSys.fdatasync = CountingFdatasync;
        FileSys.fsync = CountingFsync;
        Syncs = 0;
    }
    void TearDown() override {
        // The log is closed while the test's table is still in place; then the table and the
        // checkpoint size go back, as a test may have changed either and the next one would
        // inherit it.
        CloseLog();
        FileSys = RealFileSys;
        SetLogCheckpointSize(256 * 1024);
    }
    // A start: the entries applied.
    int Start() {
        const char* what = nullptr;
        // OpenLog gives the number of entries applied, or a negative number with what naming the
        // file it failed on.
        int n = OpenLog(&what);
        EXPECT_GE(n, 0) << what << ": " << std::strerror(errno);
        return n;
    }
    // An entry whose changes only the log holds (a power cut came before
    // any of them reached their files).
    void OnlyInLog(const std::function<void()>& gather) {
        // The Log calls in gather only collect changes; the commit writes them as one entry. The
        // test never makes the changes itself, so what later shows in the files came from a start.
        gather();
        ASSERT_TRUE(CommitLogEntry());
    }
    // The entries since the last checkpoint, as the file holds them.
    std::string Log() { return ReadFileBytes(dir.file(kLogFile)).substr(0, LogLength()); }
    // No start would take anything up.
    bool LogEmpty() { return ReadFileBytes(dir.file(kLogFile)).compare(0, 4, "ZWL1") != 0; }
    TempDir dir;
};

TEST_F(WriteAheadLogTest, AnEntryCostsOneSyncAndItsChangesComeBackInOrderAtTheNextStart) {
    EXPECT_EQ(Start(), 0);
    WriteFileBytes(dir.file("old"), "old file");
    // The start may have synced on its own account, so the count begins here.
    Syncs = 0;
    // Replayed in order: "abcdef" is cut to "abcd", then "XY" at position 6 leaves bytes 4 and 5
    // zero, 8 bytes in all. Another order would give another file.
    OnlyInLog([] {
        LogCreate("data", FileScope::WorkDir);
        LogWrite("data", FileScope::WorkDir, 0, "abcdef", 6);
        LogTruncate("data", FileScope::WorkDir, 4);
        LogWrite("data", FileScope::WorkDir, 6, "XY", 2);  // zero-filled between
        LogRemove("old", FileScope::WorkDir);
    });
    EXPECT_EQ(Syncs, 1) << "one sync, of the log";
    EXPECT_FALSE(PathExists(dir.file("data"))) << "the caller's changes are its own to make";
    // Made and removed within one entry, the file must not be there after the replay.
    OnlyInLog([] {
        LogCreate("gone", FileScope::Anywhere);
        LogRemove("gone", FileScope::Anywhere);
    });
    CloseLog();
    EXPECT_EQ(Start(), 2);
    // The length is given because the text contains zero bytes, where a plain literal would end.
    EXPECT_EQ(ReadFileBytes(dir.file("data")), std::string("abcd\0\0XY", 8));
    EXPECT_FALSE(PathExists(dir.file("old")));
    EXPECT_FALSE(PathExists(dir.file("gone")));
    EXPECT_TRUE(LogEmpty()) << "the start checkpoints";
    CloseLog();
    EXPECT_EQ(Start(), 0) << "nothing applied twice";
}

TEST_F(WriteAheadLogTest, DeferredBytesGoInPlaceOnlyOnceTheEntryIsDurable) {
    WriteFileBytes(dir.file("rec"), "0000000000");
    EXPECT_EQ(Start(), 0);
    // A deferred write differs from LogWrite in that the commit itself puts the bytes into the
    // file, after the log's sync. Positions in the log count from zero.
    LogDeferredWrite("rec", FileScope::Anywhere, 2, "new", 3);
    EXPECT_EQ(ReadFileBytes(dir.file("rec")), "0000000000");
    {
        // The log's sync fails: nothing of the entry counts.
        FileFaultPlan plan({{FileOp::Fdatasync, 1, kLogFile, EIO}});
        EXPECT_FALSE(CommitLogEntry());
    }
    EXPECT_EQ(ReadFileBytes(dir.file("rec")), "0000000000");
    EXPECT_TRUE(LogEmpty()) << "a failed entry is cleared";
    EXPECT_FALSE(LogEntryPending());
    // The capitals tell this entry from the failed one, so a leftover of "new" would show in the
    // file.
    LogDeferredWrite("rec", FileScope::Anywhere, 2, "NEW", 3);
    EXPECT_TRUE(CommitLogEntry());
    EXPECT_EQ(ReadFileBytes(dir.file("rec")), "00NEW00000");
    CloseLog();
    EXPECT_EQ(Start(), 1) << "only the entry that went in";
    EXPECT_EQ(ReadFileBytes(dir.file("rec")), "00NEW00000");
}

TEST_F(WriteAheadLogTest, AStartAppliesWholeEntriesUpToTheFirstBrokenOne) {
    struct Case {
        const char* what;
        // damage gets the log's text with the positions where the second and third entries begin,
        // and returns what the next start will find. Where the second entry is broken, applied is
        // 1 even if the third is whole, since applying it without the second would break the order
        // of changes.
        std::function<std::string(const std::string& log, size_t second, size_t third)> damage;
        int applied;
    } cases[] = {
        {"sound", [](const std::string& l, size_t, size_t) { return l; }, 3},
        {"cut inside the second entry's body", [](const std::string& l, size_t s, size_t) { return l.substr(0, s + 20); }, 1},
        {"cut inside the second entry's head", [](const std::string& l, size_t s, size_t) { return l.substr(0, s + 7); }, 1},
        {"a byte of the second entry changed",
         [](const std::string& l, size_t s, size_t t) {
             std::string d = l;
             // Halfway between the two starts is a byte within the second entry; one flipped bit
             // there must be enough to reject it.
             d[(s + t) / 2] ^= 0x20;
             return d;
         },
         1},
        {"the second entry's length beyond the file",
         [](const std::string& l, size_t s, size_t) {
             std::string d = l;
             d[s + 10] = char(0x7F);
             return d;
         },
         1},
        {"garbage after the last entry", [](const std::string& l, size_t, size_t) { return l + "ZWL1\x01garbage"; }, 3},
        {"an empty log", [](const std::string&, size_t, size_t) { return std::string(); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one directory, so the files are emptied to keep one case's replay from
        // passing for the next one's.
        for (const char* f : {"a", "b", "c"}) WriteFileBytes(dir.file(f), "");
        EXPECT_EQ(Start(), 0);
        OnlyInLog([] { LogWrite("a", FileScope::WorkDir, 0, "first", 5); });
        // The end of the first entry is where the second begins.
        const size_t second = LogLength();
        OnlyInLog([] { LogWrite("b", FileScope::WorkDir, 0, "second", 6); });
        const size_t third = LogLength();
        OnlyInLog([] { LogWrite("c", FileScope::WorkDir, 0, "third", 5); });
        const std::string log = Log();
        CloseLog();
        // Written only once the log is closed, so the damaged text is what the next start reads.
        WriteFileBytes(dir.file(kLogFile), c.damage(log, second, third));
        EXPECT_EQ(Start(), c.applied);
        EXPECT_EQ(ReadFileBytes(dir.file("a")), c.applied >= 1 ? "first" : "");
        EXPECT_EQ(ReadFileBytes(dir.file("b")), c.applied >= 2 ? "second" : "");
        EXPECT_EQ(ReadFileBytes(dir.file("c")), c.applied >= 3 ? "third" : "");
        EXPECT_TRUE(LogEmpty());
        CloseLog();
    }
}

TEST_F(WriteAheadLogTest, WholeEntriesOfAnEarlierRoundLeftBehindTheLastOneAreNotApplied) {
    // After a checkpoint the next entry goes at the start again, over the
    // cleared head; the entries of the round before stay behind it.
    for (const char* f : {"a", "b", "c"}) WriteFileBytes(dir.file(f), "");
    EXPECT_EQ(Start(), 0);
    OnlyInLog([] { LogWrite("a", FileScope::WorkDir, 0, "old a", 5); });
    OnlyInLog([] { LogWrite("b", FileScope::WorkDir, 0, "old b", 5); });
    ASSERT_TRUE(CheckpointLog());
    // This entry has a name and text as long as those of "old a", so it ends where the entry for
    // "old b" begins. That one is whole and directly next in line, and a start has to see that it
    // belongs to an earlier round.
    OnlyInLog([] { LogWrite("c", FileScope::WorkDir, 0, "new c", 5); });
    CloseLog();
    WriteFileBytes(dir.file("b"), "");
    EXPECT_EQ(Start(), 1);
    EXPECT_EQ(ReadFileBytes(dir.file("c")), "new c");
    EXPECT_EQ(ReadFileBytes(dir.file("b")), "") << "an entry of the round before applied";
}

TEST_F(WriteAheadLogTest, OnAFullDiskAnEntryStillFindsRoomInTheSpaceTheLogKeeps) {
    WriteFileBytes(dir.file("rec"), "....");
    EXPECT_EQ(Start(), 0);
    // The disk is full: a write that would make a file longer fails.
    FileSys.pwrite = FullDiskPwrite;
    const std::string big(3000, 'x');
    // The entries carry over 1,200,000 bytes together, more than the 786,432 that prove too many
    // for the space below, so the log has to check itself in and begin again to go on.
    for (int i = 0; i < 400; ++i) {  // the space goes round several times
        const std::string text = std::to_string(1000 + i);
        // Four digits replace four dots, so the write in place never lengthens the file and passes
        // on the full disk. The long text is only logged; the digits come once more after it so
        // that they are also the last change in the entry.
        LogDeferredWrite("rec", FileScope::Anywhere, 0, text.data(), 4);
        LogWrite("rec", FileScope::Anywhere, 0, big.data(), big.size());
        LogDeferredWrite("rec", FileScope::Anywhere, 0, text.data(), 4);
        ASSERT_TRUE(CommitLogEntry()) << i << ": " << std::strerror(errno);
    }
    // The last round writes 1000 + 399.
    EXPECT_EQ(ReadFileBytes(dir.file("rec")), "1399");
    const std::string too_big(3 * 256 * 1024, 'y');
    LogWrite("rec", FileScope::Anywhere, 0, too_big.data(), too_big.size());
    EXPECT_FALSE(CommitLogEntry()) << "an entry beyond the space kept";
    EXPECT_EQ(errno, ENOSPC);
    FileSys.pwrite = RealFileSys.pwrite;
    CloseLog();
    // Closing alone leaves entries for the next start, as other tests here show, so 0 also means
    // that the earlier entries had been checkpointed by the time the large one failed.
    EXPECT_EQ(Start(), 0) << "the failed entry is not taken up";
}

TEST_F(WriteAheadLogTest, ACheckpointSyncsEachChangedFileAndItsDirectoryOnceThenEmptiesTheLog) {
    EXPECT_EQ(Start(), 0);
    ASSERT_EQ(mkdir("arc", 0755), 0);
    // Three entries change the same two files, so a sync per change would show as a higher count
    // below.
    for (int i = 0; i < 3; ++i) {
        WriteFileBytes(dir.file("arc/img"), "image");
        LogCreate("arc/img", FileScope::WorkDir);
        LogWrite("arc/img", FileScope::WorkDir, 0, "image", 5);
        WriteFileBytes(dir.file("rec"), "r");
        LogWrite("rec", FileScope::Anywhere, 0, "r", 1);
        ASSERT_TRUE(CommitLogEntry());
    }
    EXPECT_EQ(LogEntriesSinceCheckpoint(), 3);
    Syncs = 0;
    // The statistics are compared by difference, as earlier tests may have added to them.
    const long before = LogStats().checkpoints;
    EXPECT_TRUE(CheckpointLog());
    // arc/img and rec, the directory arc, the working directory (the log
    // was made), the log's reset.
    EXPECT_EQ(Syncs, 5);
    EXPECT_EQ(LogStats().checkpoints, before + 1);
    EXPECT_TRUE(LogEmpty());
    EXPECT_EQ(LogEntriesSinceCheckpoint(), 0);
    Syncs = 0;
    EXPECT_TRUE(CheckpointLog());
    EXPECT_EQ(Syncs, 0) << "nothing changed, nothing synced";
    CloseLog();
    EXPECT_EQ(Start(), 0);
}

TEST_F(WriteAheadLogTest, TheLogAsksForACheckpointOnceItHasGrown) {
    SetLogCheckpointSize(1000);
    EXPECT_EQ(Start(), 0);
    WriteFileBytes(dir.file("f"), "");
    const std::string piece(100, 'x');  // entries of 133 bytes
    int commits = 0;
    // Seven entries make 7 * 133 = 931 bytes, still under 1000; the eighth brings the log to 1064.
    // The limit of 20 keeps a log that never asks from looping for good.
    while (!LogWantsCheckpoint()) {
        LogWrite("f", FileScope::Anywhere, 0, piece.data(), piece.size());
        ASSERT_TRUE(CommitLogEntry());
        ASSERT_LT(++commits, 20);
    }
    EXPECT_EQ(commits, 8);
    EXPECT_TRUE(CheckpointLog());
    EXPECT_FALSE(LogWantsCheckpoint());
}

TEST_F(WriteAheadLogTest, AFailedCheckpointKeepsTheEntriesAndADeferredWriteThatFailedComesInLater) {
    WriteFileBytes(dir.file("rec"), "....");
    EXPECT_EQ(Start(), 0);
    {
        // The sync of the log succeeds, the write in place does not.
        FileFaultPlan plan({{FileOp::Pwrite, 1, "rec", ENOSPC, -1, 2}});
        LogDeferredWrite("rec", FileScope::Anywhere, 0, "done", 4);
        // Success here means that the log's sync went through; the failed write in place is not
        // reported, only kept for later.
        EXPECT_TRUE(CommitLogEntry()) << "the entry is durable: the reply may go";
        EXPECT_EQ(ReadFileBytes(dir.file("rec")), "....");
        EXPECT_FALSE(CheckpointLog()) << "the log is the bytes' only copy";
        EXPECT_FALSE(LogEmpty());
    }
    {
        // This time the checkpoint gets the waiting bytes into the file, but the file's sync
        // fails. They can be read back, yet might not survive a power cut, so the log must keep
        // its entry.
        FileFaultPlan plan({{FileOp::Fdatasync, 1, "rec", EIO}});
        EXPECT_FALSE(CheckpointLog());
        EXPECT_FALSE(LogEmpty());
    }
    EXPECT_EQ(ReadFileBytes(dir.file("rec")), "done");
    CloseLog();
    WriteFileBytes(dir.file("rec"), "....");  // as if the write had not reached the disk
    EXPECT_EQ(Start(), 1);
    EXPECT_EQ(ReadFileBytes(dir.file("rec")), "done");
}

TEST_F(WriteAheadLogTest, ALogRemovedOrReplacedWhileRunningIsMadeAnewAfterACheckpoint) {
    for (const char* how : {"removed", "replaced"}) {
        SCOPED_TRACE(how);
        WriteFileBytes(dir.file("a"), "");
        WriteFileBytes(dir.file("b"), "");
        EXPECT_EQ(Start(), 0);
        ASSERT_TRUE(CheckpointLog());  // a new log's name on disk
        WriteFileBytes(dir.file("a"), "first");  // in place, only the log's entry makes it durable
        OnlyInLog([] { LogWrite("a", FileScope::WorkDir, 0, "first", 5); });
        // The open descriptor still works after this, but what is written through it can't be
        // found by name at the next start, so the commit has to notice that the name no longer
        // leads to its file.
        ASSERT_EQ(unlink(dir.file(kLogFile).c_str()), 0);
        if (std::string(how) == "replaced") WriteFileBytes(dir.file(kLogFile), "not the log");
        Syncs = 0;
        // Counted from here, as the first round of the loop has already raised it.
        const long renewed = LogStats().renewed;
        OnlyInLog([] { LogWrite("b", FileScope::WorkDir, 0, "second", 6); });
        EXPECT_EQ(LogStats().renewed, renewed + 1);
        // a synced, the log's reset, the new log's directory, the entry.
        EXPECT_EQ(Syncs, 4);
        CloseLog();
        // Only the second entry is replayed: the first was settled by syncing its file before the
        // new log was begun.
        EXPECT_EQ(Start(), 1) << "the entry after the removal is in the log its name names";
        EXPECT_EQ(ReadFileBytes(dir.file("b")), "second");
        CloseLog();
    }
}

TEST_F(WriteAheadLogTest, AStartThatCannotApplyAnEntryStopsAndNamesTheFile) {
    EXPECT_EQ(Start(), 0);
    // Committing doesn't need the directory, which doesn't exist yet; only the replay fails on it.
    OnlyInLog([] { LogCreate("sub/file", FileScope::WorkDir); });
    CloseLog();
    const std::string log = Log();
    const char* what = nullptr;
    // OpenLog is called directly because Start would report the expected failure as an error.
    EXPECT_EQ(OpenLog(&what), -1);
    EXPECT_STREQ(what, "sub/file");
    EXPECT_EQ(Log(), log) << "the entry is kept for a start that can apply it";
    // With the directory made, the same kept entry applies without being logged again.
    ASSERT_EQ(mkdir("sub", 0755), 0);
    EXPECT_EQ(Start(), 1);
    EXPECT_TRUE(PathExists(dir.file("sub/file")));
}

}  // namespace
