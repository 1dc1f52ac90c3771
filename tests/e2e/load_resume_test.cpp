// A "C." series whose driver was killed while it answered: the reply was
// built, the status record never learned of it, and the terminal repeats
// its request to a new driver. Nothing the reply held may be lost, in a
// global load (lines in order) or in an update (numbered lines).
#include "firmware/firmware_fixture.h"

#include <filesystem>

using namespace zarn::config;
using namespace zarn::core;
using namespace zarn::status;
using namespace zarn::terminal;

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
// them in from the terminal's journal.
TEST_F(LoadResumeTest, RecordedReplyReachesTheImageAtTheNextStart) {
    LoadSeries();
    art[2] = Art("new3", "3", "3");
    Write("art.d05", Pc());
    ASSERT_EQ(AskC(), "\x02" "ART\x01" "M\x01" "0");
    ASSERT_EQ(AskKilled(), "3\x01" "new3\x01" "3\x01" "3");
    ++number_;
    std::filesystem::rename(dir.file("art.i05"), dir.file("art.keep"));
    std::filesystem::create_directory(dir.file("art.i05"));
    EXPECT_EQ(FirmStoreReply(kTerm), 0);
    FirmApplyImage(kTerm);
    EXPECT_TRUE(Logged("### ERRORE Carico Archivi:VUD N:5 FILE <art.i05>: scrittura fallita"));
    ASSERT_TRUE(Exists("zarnimg05.tmp"));
    std::filesystem::remove(dir.file("art.i05"));
    std::filesystem::rename(dir.file("art.keep"), dir.file("art.i05"));
    std::string journal = Read("zarnimg05.tmp");
    std::string stale_image = Read("art.i05");

    // Marked spent (its image written), the same journal is left alone.
    Write("zarnimg05.tmp", "ZIM0" + journal.substr(4));
    FirmRecoverImages();
    EXPECT_EQ(Read("art.i05"), stale_image);
    Write("zarnimg05.tmp", journal);
    FirmRecoverImages();
    EXPECT_EQ(Read("art.i05"), Pc());
    EXPECT_FALSE(Exists("zarnimg05.tmp"));
    EXPECT_EQ(LoadSeries(), (std::vector<std::string>{"\x03"}));
    EXPECT_EQ(LoadSeries(), (std::vector<std::string>{"\x02" "ART\x01" "M\x01" "0", "\x03"}));

    // A journal that is not whole, or whose reply the record no longer
    // holds, is dropped without touching the image.
    std::string image = Read("art.i05");
    for (const std::string& left : {journal.substr(0, journal.size() - 1), journal.substr(0, 40), journal}) {
        Write("art.i05", std::string(image.size(), 'x'));
        Write("zarnimg05.tmp", left);
        FirmRecoverImages();
        EXPECT_EQ(Read("art.i05"), std::string(image.size(), 'x')) << left.size();
        EXPECT_FALSE(Exists("zarnimg05.tmp"));
    }
}

}  // namespace
