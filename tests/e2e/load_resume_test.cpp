// A "C." series whose driver was killed while it answered: the reply was
// built, the status record never learned of it, and the terminal repeats
// its request to a new driver. Nothing the reply held may be lost, in a
// global load (lines in order) or in an update (numbered lines).
#include "firmware/firmware_fixture.h"

#include <filesystem>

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
    // status record.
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

TEST_F(LoadResumeTest, ImageThatCannotTakeASentReplyGetsItFromTheNextUpdate) {
    LoadSeries();
    art[2] = Art("new3", "3", "3");
    Write("art.d05", Pc());
    ASSERT_EQ(AskC(), "\x02" "ART\x01" "M\x01" "0");
    std::string sent = AskKilled();  // answered and recorded, then the image fails
    ++number_;
    ASSERT_EQ(WriteStatusFile(kTerm), 0);
    std::filesystem::rename(dir.file("art.i05"), dir.file("art.keep"));
    std::filesystem::create_directory(dir.file("art.i05"));
    FirmApplyImage(kTerm);
    EXPECT_TRUE(Logged("### ERRORE Carico Archivi:VUD N:5 FILE <art.i05>: scrittura fallita"));
    std::filesystem::remove(dir.file("art.i05"));
    std::filesystem::rename(dir.file("art.keep"), dir.file("art.i05"));

    EXPECT_EQ(LoadSeries(), (std::vector<std::string>{"\x03"}));  // the series goes on
    EXPECT_EQ(LoadSeries(), (std::vector<std::string>{"\x02" "ART\x01" "M\x01" "0", sent, "\x03"}));
    EXPECT_EQ(Read("art.i05"), Pc());
}

}  // namespace
