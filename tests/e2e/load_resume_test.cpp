// A "C." series whose driver was killed while it answered: the reply was
// built, the status record never learned of it, and the terminal repeats
// its request to a new driver. Nothing the reply held may be lost, in a
// global load (lines in order) or in an update (numbered lines).
#include "firmware/firmware_fixture.h"

#include "util/checksum.h"
#include "util/write_ahead_log.h"

#include <filesystem>

using namespace zarn::config;
using namespace zarn::core;
using namespace zarn::status;
using namespace zarn::terminal;
using namespace zarn::util;

namespace {

class LoadResumeTest : public FirmwareTest {
protected:
    void SetUp() override {
        FirmwareTest::SetUp();
        ObjectFileSpec layout;
        layout.file_pack = {"ART S5U2D3"};
        layout.agg_first = {"ART;RI"};  // one file per terminal, kept with an image
        layout.agg_files = {"ART;RI"};
        Install(layout);
        for (int i = 0; i < 12; ++i) art.push_back(Art("r" + std::to_string(i), std::to_string(i), std::to_string(-i)));
        Write("art.d05", Pc());
    }
    std::string Pc() const {
        std::string pc;
        for (const std::string& r : art) pc += r;
        return pc;
    }
    // The next request, answered by a driver killed before it wrote the
    // status record (the reply built, nothing stored).
    std::string AskKilled() {
        EXPECT_EQ(ReadStatusFile(kTerm), 0);
        int n = number_ + 1;
        EXPECT_EQ(gest_firmware(kTerm, n, ("C." + std::to_string(n) + "\x01").c_str()), 1);
        return t.data();
    }
    // A load, record 3 changed, and the update's reply carrying it built
    // by a driver killed before it stored it.
    void UpdateOneRecordKilled() {
        LoadSeries();
        art[2] = Art("new3", "3", "3");
        Write("art.d05", Pc());
        ASSERT_EQ(AskC(), "\x02" "ART\x01" "M\x01" "0");
        ASSERT_EQ(AskKilled(), "3\x01" "new3\x01" "3\x01" "3");
        ++number_;
    }
    std::vector<std::string> art;
};

TEST_F(LoadResumeTest, GlobalLoadResendsTheLinesOfTheLostReply) {
    ASSERT_EQ(AskC(), "\x02" "ART\x01" "D");
    std::string lost = AskKilled();
    ASSERT_FALSE(lost.empty());

    std::vector<std::string> replies = LoadSeries();
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.front(), lost);
    std::string lines;
    for (size_t i = 0; i + 1 < replies.size(); ++i) lines += (i ? "\x0c" : "") + replies[i];
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\x0c') + 1, long(art.size())) << "every record sent once";
    EXPECT_EQ(Read("art.i05"), Pc());
}

TEST_F(LoadResumeTest, UpdateResendsTheChangedRecordsOfTheLostReply) {
    LoadSeries();
    ASSERT_EQ(Read("art.i05"), Pc());
    art[2] = Art("new3", "3", "3");
    art[4] = Art("new5", "5", "5");
    Write("art.d05", Pc());
    ASSERT_EQ(AskC(), "\x02" "ART\x01" "M\x01" "0");
    std::string lost = AskKilled();
    ASSERT_EQ(lost, "3\x01" "new3\x01" "3\x01" "3" "\x0c" "5\x01" "new5\x01" "5\x01" "5");

    std::vector<std::string> replies = LoadSeries();
    EXPECT_EQ(replies, (std::vector<std::string>{lost, "\x03"}));
    EXPECT_EQ(Read("art.i05"), Pc());
}

// The status record holds the reply, the image did not get its records (the
// driver stopped, or the image could not be written): the next start carries
// them in from the log, which kept them.
TEST_F(LoadResumeTest, RecordedReplyReachesTheImageAtTheNextStart) {
    ASSERT_NO_FATAL_FAILURE(UpdateOneRecordKilled());
    std::filesystem::rename(dir.file("art.i05"), dir.file("art.keep"));
    std::filesystem::create_directory(dir.file("art.i05"));
    EXPECT_EQ(FirmStoreReply(kTerm), 0);
    FirmApplyImage(kTerm);
    EXPECT_TRUE(Logged("### ERRORE Carico Archivi:VUD N:5 FILE <art.i05>: scrittura fallita"));
    EXPECT_TRUE(DeferredWritesBehind());
    EXPECT_FALSE(CheckpointLog()) << "no checkpoint while the image is behind the log";
    std::filesystem::remove(dir.file("art.i05"));
    std::filesystem::rename(dir.file("art.keep"), dir.file("art.i05"));
    EXPECT_NE(Read("art.i05"), Pc());

    // Killed now: nothing of the running driver is left but its files.
    CloseLog();
    ASSERT_EQ(StartStatusFile(), 0);
    EXPECT_EQ(Read("art.i05"), Pc());
    EXPECT_FALSE(DeferredWritesBehind());
    EXPECT_EQ(LoadSeries(), (std::vector<std::string>{"\x03"}));
    EXPECT_EQ(LoadSeries(), (std::vector<std::string>{"\x02" "ART\x01" "M\x01" "0", "\x03"}));
}

// The journal a driver before the log kept for the same case, at an
// upgraded site's first start: carried into the image when the record holds
// its reply, dropped (the image untouched) when it is spent, cut short or
// of another reply; removed either way.
TEST_F(LoadResumeTest, AnOldJournalIsCarriedInOnceAndRemoved) {
    ASSERT_NO_FATAL_FAILURE(UpdateOneRecordKilled());
    ASSERT_EQ(WriteStatusFile(kTerm), 0);  // the reply recorded, as the old driver did
    ASSERT_EQ(CheckpointLog(), true);
    ASSERT_EQ(ReadStatusFile(kTerm), 0);
    unsigned char record[StatusRecSize];
    EncodeStatusRec(FileStatusRec, record);
    const std::string image = Read("art.i05");
    ASSERT_NE(image, Pc());

    // Layout: mark, whole length, CRC-32 of what follows, the record, the
    // image's name, record length, count, record numbers, records.
    auto journal = [&](const std::string& tag) {
        std::string body;
        auto put = [&](uint32_t v) {
            for (int i = 0; i < 4; ++i) body += char((v >> (8 * i)) & 0xFF);
        };
        put(uint32_t(tag.size()));
        body += tag;
        put(7);
        body += "art.i05";
        put(uint32_t(art[2].size()));
        put(1);
        put(3);
        body += art[2];
        std::string head = "ZIM1";
        const uint32_t total = uint32_t(12 + body.size());
        const uint32_t sum = zarn::util::Crc32(body.data(), body.size());
        for (uint32_t v : {total, sum})
            for (int i = 0; i < 4; ++i) head += char((v >> (8 * i)) & 0xFF);
        return head + body;
    };
    const std::string live = journal(std::string(reinterpret_cast<const char*>(record), sizeof record));
    std::string other_record(reinterpret_cast<const char*>(record), sizeof record);
    other_record[0] ^= 1;
    for (const std::string& left : {"ZIM0" + live.substr(4), live.substr(0, live.size() - 1), live.substr(0, 40),
                                    journal(other_record)}) {
        Write("zarnimg05.tmp", left);
        FirmRecoverImages();
        EXPECT_EQ(Read("art.i05"), image) << left.size();
        EXPECT_FALSE(Exists("zarnimg05.tmp"));
    }
    Write("zarnimg05.tmp", live);
    FirmRecoverImages();
    EXPECT_EQ(Read("art.i05"), Pc());
    EXPECT_FALSE(Exists("zarnimg05.tmp"));
    EXPECT_EQ(LoadSeries(), (std::vector<std::string>{"\x03"}));
}

}  // namespace
