// The status file on disk: record layout, creation, repair, record I/O and
// the preload reset of one terminal.
#include "status/status_file.h"

#include "config/config_reader.h"
#include "support/file_faults.h"
#include "support/odd_files.h"
#include "support/recording_window.h"
#include "support/temp_dir.h"
#include "core/log_print.h"
#include "core/main_window.h"
#include "util/checksum.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

using namespace zarn::config;
using namespace zarn::core;
using namespace zarn::status;

namespace {

// A text longer than the field is cut at N - 1 characters, since snprintf counts the terminator in
// N. Bytes behind the terminator keep their old values.
template <size_t N>
void SetText(std::array<char, N>& field, const char* text) {
    std::snprintf(field.data(), N, "%s", text);
}

// Tests compare records in this encoded form, so struct padding in memory can't make two equal
// records differ.
std::string Bytes(const TipoFileStatusRec& rec) {
    std::string out(StatusRecSize, '\0');
    EncodeStatusRec(rec, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

// The string must hold a whole record: DecodeStatusRec gets a bare pointer and no length, so it
// can't notice a short one.
TipoFileStatusRec Decoded(const std::string& bytes) {
    TipoFileStatusRec rec{};
    DecodeStatusRec(reinterpret_cast<const unsigned char*>(bytes.data()), rec);
    return rec;
}

// A record with every field set to something recognisable.
TipoFileStatusRec Sample() {
    TipoFileStatusRec r{};
    SetText(r.Funzione, "W.");
    SetText(r.File, "clienti.d05");
    SetText(r.FileObj, "prg.obj");
    SetText(r.FileOb3, "prg.ob3");
    // Negative numbers and distinct bytes make sign and byte order visible on disk: -2 must appear
    // as FE FF and 0x01020304 as 04 03 02 01.
    r.LenRec = -2;
    r.NextRecAgg = 0x01020304;
    r.ProVUD = 0xABCD;
    SetText(r.bakt, "reply");
    r.ProFunz = 0x1234;
    SetText(r.FirmFunz, "C.5\x01");
    SetText(r.PCFnome, "pc.dxx");
    r.PCFlen = 0x0506;
    r.PCFrec = 0x0708;
    SetText(r.ImgFnome, "pc.i05");
    SetText(r.BufAgg, "buf");
    SetText(r.Decl, "decl");
    r.AggFrst = 1;
    r.stato = -3;
    return r;
}

// Gives each test its own directory, a fresh message recorder and a zeroed working record.
// FileStatusRec and ConfigRec are globals, so values left by one test would otherwise reach the
// next.
class StatusFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before any status file call: the tests use the bare name "zarnsts.tmp", which
        // resolves against the current directory, while File() reads the same file through dir_.
        dir_.Enter();
        InstallRecordingMainWindow();
        FileStatusRec = TipoFileStatusRec{};
        ConfigRec.Verboso = 1;
        ZarnVerbose = 0;
    }
    std::string File() { return ReadFileBytes(dir_.file("zarnsts.tmp")); }
    std::vector<std::string> Logged() { return RecordedTexts(CmdLogText); }
    TempDir dir_;
};

const char kMessage6[] = "File di stato NON esiste! Creazione...\n";

// A link or a special file in the status file's place is never used while
// running: logged, replaced by a new file, and nothing outside changes.
TEST_F(StatusFileTest, LinkOrSpecialFileInItsPlaceIsReplaced) {
    TempDir outside;
    const std::string target = outside.file("precious");
    for (const OddFile& odd : OddFiles()) {
        SCOPED_TRACE(odd.what);
        WriteFileBytes(target, "precious");
        std::remove("zarnsts.tmp");
        if (!odd.make("zarnsts.tmp", target)) {
            std::printf("skipped: cannot make %s here\n", odd.what);
            continue;
        }
        EXPECT_NE(std::string(StatusFileProblem()), "");
        InstallRecordingMainWindow();
        FileStatusRec = Sample();
        EXPECT_EQ(WriteStatusFile(1), 0);
        struct stat st;
        ASSERT_EQ(lstat("zarnsts.tmp", &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, StatusFileSize);
        EXPECT_EQ(std::string(StatusFileProblem()), "");
        std::vector<std::string> log = Logged();
        ASSERT_FALSE(log.empty());
        EXPECT_NE(log[0].find("File di stato zarnsts.tmp: "), std::string::npos);
        EXPECT_NE(log[0].find("sostituito da un file nuovo"), std::string::npos);
        EXPECT_EQ(ReadFileBytes(target), "precious");
        EXPECT_FALSE(PathExists(target + ".new"));
        FileStatusRec = TipoFileStatusRec{};
        EXPECT_EQ(ReadStatusFile(1), 0);
        EXPECT_EQ(Bytes(FileStatusRec), Bytes(Sample()));
    }
}

}  // namespace

TEST(StatusRecordLayout, EveryFieldAtItsFileOffset) {
    std::string b = Bytes(Sample());
    ASSERT_EQ(b.size(), 1537u);
    // Fields follow each other without padding, so each offset is the previous one plus that
    // field's size: LenRec at 269 takes 2 bytes, NextRecAgg at 271 takes 4, ProVUD at 275 takes 2,
    // and bakt starts at 277.
    struct {
        int offset;
        std::string bytes;
    } cases[] = {
        {0, std::string("W.\0", 3)},
        {11, "clienti.d05"},
        {97, "prg.obj"},
        {183, "prg.ob3"},
        {269, "\xFE\xFF"},
        {271, "\x04\x03\x02\x01"},
        {275, "\xCD\xAB"},
        {277, "reply"},
        {635, "\x34\x12"},
        {637, std::string("C.5\x01\0", 5)},
        {645, "pc.dxx"},
        {730, "\x06\x05"},
        {732, "\x08\x07"},
        {734, "pc.i05"},
        {819, "buf"},
        {1177, "decl"},
        {1535, "\x01"},
        {1536, "\xFD"},
    };
    // Only as many bytes as the case lists are compared, so a text case checks where the field
    // starts, not what fills its tail.
    for (auto& c : cases) EXPECT_EQ(b.substr(size_t(c.offset), c.bytes.size()), c.bytes) << "offset " << c.offset;
    // Text fields end inside their own arrays: the byte before the next field is free.
    EXPECT_EQ(b[10], 0);
    // File starts at 11 and has 86 bytes, which makes 96 its last one.
    EXPECT_EQ(b[96], 0);
}

TEST(StatusRecordLayout, DecodeRoundTripsAndTerminatesGarbage) {
    std::string b = Bytes(Sample());
    EXPECT_EQ(Bytes(Decoded(b)), b);

    // With no zero byte anywhere in the input, the decoder has to end each text itself, in the
    // last byte of its array: 11 bytes of Funzione leave 10 characters, 86 of File leave 85. The
    // same FF bytes read as -1 in a signed field and 0xFFFF in an unsigned one.
    TipoFileStatusRec g = Decoded(std::string(StatusRecSize, '\xFF'));
    EXPECT_EQ(std::strlen(g.Funzione.data()), 10u);
    EXPECT_EQ(std::strlen(g.File.data()), 85u);
    EXPECT_EQ(std::strlen(g.bakt.data()), 357u);
    EXPECT_EQ(std::strlen(g.FirmFunz.data()), 7u);
    EXPECT_EQ(std::strlen(g.Decl.data()), 357u);
    EXPECT_EQ(g.NextRecAgg, -1);
    EXPECT_EQ(g.ProVUD, 0xFFFF);
}

TEST_F(StatusFileTest, NewFileHoldsEightyClearedRecordsAndIsAnnouncedOnce) {
    ControlStatusFile();
    std::string file = File();
    // 80 records of 1537 bytes.
    ASSERT_EQ(file.size(), 122960u);
    std::string expected(StatusRecSize, '\0');
    // Offsets 275 and 276 are ProVUD, whose cleared value is 0xFFFF and not zero.
    expected[275] = expected[276] = '\xFF';
    for (int n = 0; n < 80; ++n) EXPECT_EQ(file.substr(size_t(n) * 1537, 1537), expected) << "record " << n;

    // The second check and the read find a complete file, so the creation message must still be
    // there just once.
    ControlStatusFile();
    EXPECT_EQ(ReadStatusFile(3), 0);
    EXPECT_EQ(Logged(), std::vector<std::string>{kMessage6});
}

TEST_F(StatusFileTest, RecreatedFileCopiesTheClearedWorkingRecordWithoutChangingIt) {
    FileStatusRec = Sample();
    ControlStatusFile();
    // Record 79 is the last one, so its content also shows that the filling ran to the end of the
    // file.
    TipoFileStatusRec on_disk = Decoded(File().substr(79 * 1537, 1537));
    // Clearing leaves the object names, bakt and stato alone, so these carry over from the working
    // record into the new file.
    EXPECT_STREQ(on_disk.FileObj.data(), "prg.obj");
    EXPECT_STREQ(on_disk.FileOb3.data(), "prg.ob3");
    EXPECT_STREQ(on_disk.bakt.data(), "reply");
    EXPECT_EQ(on_disk.stato, -3);
    EXPECT_EQ(on_disk.Funzione[0], 0);
    EXPECT_EQ(on_disk.File[0], 0);
    EXPECT_EQ(on_disk.ProVUD, 0xFFFF);
    EXPECT_EQ(on_disk.FirmFunz[0], 0);
    EXPECT_EQ(on_disk.Decl[0], 0);
    EXPECT_EQ(on_disk.AggFrst, 0);
    // A write-back that finds the file gone still writes what the request left.
    EXPECT_EQ(Bytes(FileStatusRec), Bytes(Sample()));
}

// The file deleted before the driver held any of it: the read or the
// write-back that finds it gone makes it anew (message 6) and goes on with
// its record.
TEST_F(StatusFileTest, RequestThatFindsTheFileGoneRecreatesIt) {
    for (bool write : {false, true}) {
        SCOPED_TRACE(write ? "write" : "read");
        CloseStatusFile();
        ControlStatusFile();
        ASSERT_EQ(unlink("zarnsts.tmp"), 0);
        InstallRecordingMainWindow();  // a fresh log
        FileStatusRec = Sample();
        ASSERT_EQ(write ? WriteStatusFile(7) : ReadStatusFile(7), 0);
        EXPECT_EQ(Logged(), std::vector<std::string>{kMessage6});
        std::string file = File();
        ASSERT_EQ(file.size(), 122960u);
        std::string rec7 = file.substr(7 * 1537, 1537);
        if (write) {
            EXPECT_EQ(rec7, Bytes(Sample()));
        } else {
            EXPECT_EQ(Bytes(FileStatusRec), rec7);  // the fresh record, made from the working one
            EXPECT_STREQ(FileStatusRec.FileObj.data(), "prg.obj");
            EXPECT_EQ(FileStatusRec.Funzione[0], 0);
        }
    }
}

// The file deleted (a clean-up of "*.tmp"), replaced by another file or cut
// while the driver runs: the next request notices that the name no longer
// names the file it holds, logs it, and makes the file again from the
// records in hand, so every series in progress goes on.
TEST_F(StatusFileTest, FileDeletedReplacedOrCutWhileRunningIsMadeAgainFromTheRecordsInHand) {
    struct Case {
        const char* what;
        void (*spoil)();
    } cases[] = {
        {"cancellato", [] { ASSERT_EQ(unlink("zarnsts.tmp"), 0); }},
        {"sostituito",
         [] {
             WriteFileBytes("zarnsts.new", std::string(122960, 'x'));
             ASSERT_EQ(rename("zarnsts.new", "zarnsts.tmp"), 0);
         }},
        {"accorciato", [] { ASSERT_EQ(truncate("zarnsts.tmp", 5 * 1537 + 700), 0); }},
    };
    for (const Case& c : cases) {
        for (bool write : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (write ? ", write" : ", read"));
            CloseStatusFile();
            std::remove("zarnsts.tmp");
            ControlStatusFile();
            TipoFileStatusRec other = Sample();
            other.ProVUD = 1234;
            FileStatusRec = other;
            ASSERT_EQ(WriteStatusFile(3), 0);
            FileStatusRec = Sample();
            ASSERT_EQ(WriteStatusFile(7), 0);
            const std::string before = File();
            c.spoil();
            InstallRecordingMainWindow();

            FileStatusRec = Sample();
            FileStatusRec.ProVUD = 4321;
            ASSERT_EQ(write ? WriteStatusFile(7) : ReadStatusFile(7), 0);
            EXPECT_EQ(Logged(), std::vector<std::string>{std::string("File di stato zarnsts.tmp: ") + c.what +
                                                         " mentre il driver lavora, ricreato dai record in memoria"});
            std::string after = File();
            ASSERT_EQ(after.size(), 122960u);
            if (write) {
                EXPECT_EQ(after.substr(0, 7 * 1537), before.substr(0, 7 * 1537));
                EXPECT_EQ(Decoded(after.substr(7 * 1537, 1537)).ProVUD, 4321);
            } else {
                EXPECT_EQ(after, before);
                EXPECT_EQ(Bytes(FileStatusRec), Bytes(Sample()));
            }
            EXPECT_EQ(Decoded(after.substr(3 * 1537, 1537)).ProVUD, 1234);
            EXPECT_FALSE(PathExists("zarnsts.new"));
            EXPECT_FALSE(PathExists("zarnstsn.tmp"));
            // Held again: the next request logs nothing.
            InstallRecordingMainWindow();
            ASSERT_EQ(ReadStatusFile(3), 0);
            EXPECT_TRUE(Logged().empty());
        }
    }
}

// The record is read from the file at every request, never from the copy
// the driver keeps to make the file again: a record changed on disk in
// place (the same file) is what the next read gives, and what the next
// write-back compares with.
TEST_F(StatusFileTest, EveryReadTakesTheRecordFromTheFile) {
    ControlStatusFile();
    InstallRecordingMainWindow();  // a fresh log
    FileStatusRec = Sample();
    ASSERT_EQ(WriteStatusFile(7), 0);
    ASSERT_EQ(ReadStatusFile(7), 0);
    TipoFileStatusRec other = Sample();
    other.ProVUD = 4321;
    std::string file = File();
    file.replace(7 * 1537, 1537, Bytes(other));
    {
        // In place: the same file, so nothing is made again.
        FILE* f = std::fopen("zarnsts.tmp", "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(file.data(), 1, file.size(), f), file.size());
        std::fclose(f);
    }
    FileStatusRec = TipoFileStatusRec{};
    ASSERT_EQ(ReadStatusFile(7), 0);
    EXPECT_EQ(FileStatusRec.ProVUD, 4321);
    // Written back as the request left it: the sample again, on disk.
    FileStatusRec = Sample();
    ASSERT_EQ(WriteStatusFile(7), 0);
    EXPECT_EQ(File().substr(7 * 1537, 1537), Bytes(Sample()));
    EXPECT_TRUE(Logged().empty());
}

// A write torn in place whose old record cannot be put back leaves a record
// that may be half of each on disk: it is not read (the read fails, logged)
// until it is back, and then it is the old record.
TEST_F(StatusFileTest, ARecordThatCouldNotBePutBackIsNotReadUntilItIs) {
    ControlStatusFile();
    FileStatusRec = Sample();
    ASSERT_EQ(WriteStatusFile(7), 0);
    const std::string before = File();
    TipoFileStatusRec other = Sample();
    other.ProVUD = 4321;
    {
        FileFaultPlan plan(ShortWrite(1, "zarnsts.tmp", 700));  // then the disk is full
        FileStatusRec = other;
        EXPECT_EQ(WriteStatusFile(7), 1);
        InstallRecordingMainWindow();
        FileStatusRec = TipoFileStatusRec{};
        EXPECT_EQ(ReadStatusFile(7), 1);
        EXPECT_EQ(FileStatusRec.ProVUD, 0);
        std::vector<std::string> log = Logged();
        ASSERT_FALSE(log.empty());
        EXPECT_NE(log.back().find("lettura del record 7 fallita"), std::string::npos);
        EXPECT_EQ(ReadStatusFile(6), 0);  // the others are read as ever
    }
    ASSERT_EQ(ReadStatusFile(7), 0);
    EXPECT_EQ(Bytes(FileStatusRec), Bytes(Sample()));
    EXPECT_EQ(File(), before);
}

TEST_F(StatusFileTest, WriteBackTouchesOnlyItsRecordAndReadsBack) {
    ControlStatusFile();
    std::string before = File();
    FileStatusRec = Sample();
    ASSERT_EQ(WriteStatusFile(42), 0);
    std::string after = File();
    ASSERT_EQ(after.size(), before.size());
    // Record 42 covers bytes 64554 to 66090; everything before and after must be unchanged.
    EXPECT_EQ(after.substr(0, 42 * 1537), before.substr(0, 42 * 1537));
    EXPECT_EQ(after.substr(43 * 1537), before.substr(43 * 1537));
    EXPECT_EQ(after.substr(42 * 1537, 1537), Bytes(Sample()));

    // Zeroed first, so that the values compared below can only have come from the file.
    FileStatusRec = TipoFileStatusRec{};
    ASSERT_EQ(ReadStatusFile(42), 0);
    EXPECT_EQ(Bytes(FileStatusRec), Bytes(Sample()));
}

TEST_F(StatusFileTest, RecordsOutsideTheFileAreRefused) {
    ControlStatusFile();
    std::string before = File();
    RecordedTexts(CmdLogText);
    FileStatusRec = Sample();
    // Valid numbers run from 0 to 79, so 80 is the first one past the end. 200 stands last because
    // the final log line is checked for it.
    for (int n : {80, -1, 200}) {
        EXPECT_EQ(WriteStatusFile(n), 1) << n;
        EXPECT_EQ(ReadStatusFile(n), 1) << n;
    }
    EXPECT_EQ(File(), before);
    // A refused read must not disturb the working record either.
    EXPECT_EQ(Bytes(FileStatusRec), Bytes(Sample()));
    std::vector<std::string> log = Logged();
    ASSERT_GE(log.size(), 2u);
    EXPECT_NE(log.back().find("record 200 fuori dai limiti"), std::string::npos);
}

TEST_F(StatusFileTest, CutFileKeepsWholeRecordsAndIsCompleted) {
    ControlStatusFile();
    FileStatusRec = Sample();
    ASSERT_EQ(WriteStatusFile(4), 0);
    std::string file = File();
    CloseStatusFile();  // a file cut before the driver holds it
    // Cut in the middle of record 5.
    WriteFileBytes(dir_.file("zarnsts.tmp"), file.substr(0, 5 * 1537 + 700));
    FileStatusRec = Sample();
    SetText(FileStatusRec.FileObj, "other.obj");

    ASSERT_EQ(ReadStatusFile(4), 0);
    EXPECT_EQ(Bytes(FileStatusRec), Bytes(Sample()));
    std::string repaired = File();
    ASSERT_EQ(repaired.size(), 122960u);
    EXPECT_EQ(repaired.substr(0, 5 * 1537), file.substr(0, 5 * 1537));
    TipoFileStatusRec r5 = Decoded(repaired.substr(5 * 1537, 1537));
    EXPECT_STREQ(r5.FileObj.data(), "other.obj");
    EXPECT_EQ(r5.Funzione[0], 0);
    EXPECT_EQ(r5.ProVUD, 0xFFFF);
    std::vector<std::string> log = Logged();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.find("lunghezza errata") != std::string::npos; }),
              1);

    // A longer file keeps its extra bytes; nothing is repaired.
    WriteFileBytes(dir_.file("zarnsts.tmp"), repaired + "tail");
    ControlStatusFile();
    EXPECT_EQ(File(), repaired + "tail");
}

TEST_F(StatusFileTest, UnopenableFileIsLoggedAndChangesNothing) {
    // A directory that holds a file: it cannot be replaced, nor opened.
    ASSERT_EQ(mkdir("zarnsts.tmp", 0755), 0);
    WriteFileBytes("zarnsts.tmp/kept", "x");
    FileStatusRec = Sample();
    EXPECT_EQ(ReadStatusFile(1), 1);
    EXPECT_EQ(WriteStatusFile(1), 1);
    EXPECT_EQ(Bytes(FileStatusRec), Bytes(Sample()));
    std::vector<std::string> log = Logged();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("apertura fallita"), std::string::npos);
}

// The two blanking functions split the record: BlankStatusVud2 sets ProVUD to 0xFFFF and empties
// the fields from ProFunz to Decl, while BlankStatusRec empties Funzione, File, LenRec and
// NextRecAgg. Each must leave the other's part as it was.
TEST_F(StatusFileTest, BlankingClearsOnlyItsOwnPart) {
    FileStatusRec = Sample();
    BlankStatusVud2();
    EXPECT_STREQ(FileStatusRec.Funzione.data(), "W.");
    EXPECT_STREQ(FileStatusRec.File.data(), "clienti.d05");
    EXPECT_STREQ(FileStatusRec.FileObj.data(), "prg.obj");
    EXPECT_STREQ(FileStatusRec.FileOb3.data(), "prg.ob3");
    EXPECT_EQ(FileStatusRec.LenRec, -2);
    // AggFrst survives here, although a newly created file holds 0 in it.
    EXPECT_EQ(FileStatusRec.AggFrst, 1);
    EXPECT_STREQ(FileStatusRec.bakt.data(), "reply");
    EXPECT_EQ(FileStatusRec.ProVUD, 0xFFFF);
    EXPECT_EQ(FileStatusRec.ProFunz, 0);
    EXPECT_EQ(FileStatusRec.PCFlen, 0);
    EXPECT_EQ(FileStatusRec.PCFrec, 0);
    for (const char* text : {FileStatusRec.FirmFunz.data(), FileStatusRec.PCFnome.data(),
                             FileStatusRec.ImgFnome.data(), FileStatusRec.BufAgg.data(), FileStatusRec.Decl.data()})
        EXPECT_STREQ(text, "");

    FileStatusRec = Sample();
    BlankStatusRec();
    EXPECT_STREQ(FileStatusRec.Funzione.data(), "");
    EXPECT_STREQ(FileStatusRec.File.data(), "");
    EXPECT_EQ(FileStatusRec.LenRec, 0);
    EXPECT_EQ(FileStatusRec.NextRecAgg, 0);
    EXPECT_EQ(FileStatusRec.ProVUD, 0xABCD);
    EXPECT_EQ(FileStatusRec.stato, -3);
    EXPECT_STREQ(FileStatusRec.FirmFunz.data(), "C.5\x01");
}

// The images of terminal 7 are the files ending in ".i07", with two digits. The other names differ
// in terminal, in letter or in the missing zero, and must stay.
TEST_F(StatusFileTest, InitTermFileResetsTheTransferAndDeletesOnlyThatTerminalsImages) {
    ControlStatusFile();
    FileStatusRec = Sample();
    ASSERT_EQ(WriteStatusFile(7), 0);
    ASSERT_EQ(WriteStatusFile(8), 0);
    for (const char* f : {"clienti.i07", "art.i07", "clienti.i08", "clienti.d07", "clienti.i7"})
        WriteFileBytes(dir_.file(f), "x");
    // Emptied so that the final comparison proves that InitTermFile loaded record 7 from disk
    // before resetting it.
    FileStatusRec = TipoFileStatusRec{};

    InitTermFile(7);

    EXPECT_FALSE(PathExists(dir_.file("clienti.i07")));
    EXPECT_FALSE(PathExists(dir_.file("art.i07")));
    for (const char* f : {"clienti.i08", "clienti.d07", "clienti.i7"}) EXPECT_TRUE(PathExists(dir_.file(f))) << f;

    std::string file = File();
    TipoFileStatusRec want = Sample();
    // Emptying a text here zeroes its first byte only; the "." of "W." stays behind it in the
    // array.
    want.Funzione[0] = 0;
    want.File[0] = 0;
    want.LenRec = 0;
    want.NextRecAgg = 0;
    EXPECT_EQ(file.substr(7 * 1537, 1537), Bytes(want));
    // After the call the working record still holds terminal 7's record, equal to the one on disk.
    EXPECT_EQ(Bytes(FileStatusRec), Bytes(want));
    EXPECT_EQ(file.substr(8 * 1537, 1537), Bytes(Sample()));
}

// 80 is one past the last record. The image file shows that the number is refused before any
// deletion, not just before the write.
TEST_F(StatusFileTest, InitTermFileOutsideTheFileTouchesNothing) {
    ControlStatusFile();
    WriteFileBytes(dir_.file("a.i80"), "x");
    std::string before = File();
    InitTermFile(80);
    EXPECT_EQ(File(), before);
    EXPECT_TRUE(PathExists(dir_.file("a.i80")));
}

// An older driver's record shadow at an upgraded site's first start: a live
// one whose check sum holds is written into its record (logged); a spent,
// cut or damaged one leaves the file alone; the shadow goes either way.
TEST_F(StatusFileTest, AnOldShadowIsAppliedOnceAndRemoved) {
    auto shadow = [](const char* mark, int n, const std::string& record) {
        std::string out(mark, 4);
        for (int i = 0; i < 4; ++i) out += char((n >> (8 * i)) & 0xFF);
        std::string number = out.substr(4, 4);
        const uint32_t sum = zarn::util::Crc32(record.data(), record.size(), zarn::util::Crc32(number.data(), 4));
        for (int i = 0; i < 4; ++i) out += char((sum >> (8 * i)) & 0xFF);
        return out + record;
    };
    const std::string live = shadow("ZST1", 6, Bytes(Sample()));
    std::string damaged = live;
    damaged[100] ^= 1;
    struct Case {
        const char* what;
        std::string bytes;
        bool applied;
    } cases[] = {
        {"spent", shadow("ZST0", 6, Bytes(Sample())), false},
        {"cut", live.substr(0, live.size() - 1), false},
        {"damaged", damaged, false},
        {"beyond the file", shadow("ZST1", 80, Bytes(Sample())), false},
        {"live", live, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(dir_.file("zarnsts.tmp").c_str());
        ControlStatusFile();
        const std::string before = File();
        WriteFileBytes(dir_.file("zarnstsj.tmp"), c.bytes);
        RecordedTexts(CmdLogText);
        ASSERT_EQ(StartStatusFile(), 0);
        EXPECT_EQ(File().substr(6 * 1537, 1537), c.applied ? Bytes(Sample()) : before.substr(6 * 1537, 1537));
        EXPECT_EQ(File().substr(0, 6 * 1537), before.substr(0, 6 * 1537));
        EXPECT_FALSE(PathExists(dir_.file("zarnstsj.tmp")));
        auto log = Logged();
        EXPECT_EQ(std::count(log.begin(), log.end(),
                             "File di stato zarnsts.tmp: record 6 ripristinato da zarnstsj.tmp dopo un'interruzione"),
                  c.applied ? 1 : 0);
        CloseStatusFile();
    }
}
