// A global load whose driver was killed while it answered: the image file
// already holds the records of the reply, the status record does not know
// that reply, and the terminal repeats its request to a new driver.
#include "firmware/firmware_fixture.h"

namespace {

class LoadResumeTest : public FirmwareTest {};

TEST_F(LoadResumeTest, RecordsOfAReplyThatNeverWentOutAreSentAgain) {
    ObjectFileSpec layout;
    layout.file_pack = {"ART S5U2D3"};
    layout.agg_first = {"ART;RI"};  // one file per terminal, kept with an image
    Install(layout);
    std::vector<std::string> art;
    for (int i = 0; i < 12; ++i) art.push_back(Art("r" + std::to_string(i), std::to_string(i), std::to_string(-i)));
    std::string pc;
    for (const std::string& r : art) pc += r;
    Write("art.d05", pc);

    ASSERT_EQ(AskC(), "\x02" "ART\x01" "D");
    // The request that the killed driver answered: image written, status
    // record not.
    ASSERT_EQ(ReadStatusFile(kTerm), 0);
    ASSERT_EQ(gest_firmware(kTerm, number_ + 1, ("C." + std::to_string(number_ + 1) + "\x01").c_str()), 1);
    std::string lost = t.data();
    ASSERT_FALSE(lost.empty());
    ASSERT_GT(Read("art.i05").size(), 0u);

    // The new driver gets the same request again and the series goes on.
    std::vector<std::string> replies = LoadSeries();
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.front(), lost);
    std::string lines;
    for (size_t i = 0; i + 1 < replies.size(); ++i) lines += (i ? "\x0c" : "") + replies[i];
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\x0c') + 1, long(art.size())) << "every record sent once";
    EXPECT_EQ(Read("art.i05"), pc);
}

}  // namespace
