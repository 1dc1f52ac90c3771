// "Z.": the group's preload file in chunks from the position asked for.
#include "archive_fixture.h"

using namespace zarn::config;
using namespace zarn::status;
using namespace zarn::link;
using namespace zarn::terminal;

namespace {

class PreloadTest : public ArchiveTest {
protected:
    void SetUp() override {
        ArchiveTest::SetUp();
        for (int i = 0; i < 600; i++) file.push_back(static_cast<char>(0x21 + (i * 7) % 90));
        Write("prog.ob3", file);
        SetText(FileStatusRec.FileOb3, "PROG.OB3");
    }
    std::string file;
};

// The leading 0x03 is a control byte and takes two characters of the reply,
// so the first chunk carries bytes 1 to 253; the terminal asks on from 254.
TEST_F(PreloadTest, ChunksByPosition) {
    struct Case {
        const char* req;
        std::string data;
    } cases[] = {
        {"Z.1", "\x03" + file.substr(0, 253)},
        {"Z.255", file.substr(254, 255)},
        {"Z.509", file.substr(508, 92)},
        {"Z.601", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.req);
        FileStatusRec.Funzione[0] = 0;
        ASSERT_EQ(FunzPrecarica(Tx, Request({c.req, "ignored", "ignored"})), 0);
        EXPECT_EQ(Unpack(Reply()), c.data);
        EXPECT_EQ(Text(FileStatusRec.Funzione), "Z.");
    }
    EXPECT_TRUE(Log().empty());
}

// Program bytes that look like a record ending are sent as they are.
TEST_F(PreloadTest, RecordEndingIsNotFolded) {
    file.replace(100, 3, "@\r\n");
    Write("prog.ob3", file);
    ASSERT_EQ(FunzPrecarica(Tx, Request({"Z.1"})), 0);
    EXPECT_EQ(Reply().find('\x17'), std::string::npos);
    EXPECT_NE(Reply().find("@\x10\x2D\x10\x2A"), std::string::npos);
    EXPECT_EQ(tx_stuff_status.compress_termi, 1);
}

TEST_F(PreloadTest, BadPositionOrMissingFileFails) {
    struct Case {
        const char* req;
        const char* ob3;
    } cases[] = {{"Z.602", "prog.ob3"}, {"Z.0", "prog.ob3"}, {"Z.-5", "prog.ob3"}, {"Z.1", "missing.ob3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.req + std::string(" ") + c.ob3);
        InstallRecordingMainWindow();
        SetText(FileStatusRec.FileOb3, c.ob3);
        SetText(FileStatusRec.Funzione, "X.");
        EXPECT_EQ(FunzPrecarica(Tx, Request({c.req})), 1);
        EXPECT_TRUE(Failed());
        EXPECT_EQ(Log(), std::vector<std::string>{"Offset errato nel file: " + std::string(c.ob3) + "\n"});
        EXPECT_EQ(Text(FileStatusRec.Funzione), "X.");
    }
}

// A program with many bytes from 0x80 up packs into more than one reply can
// hold: the reply carries a prefix and the terminal asks on from there.
TEST_F(PreloadTest, BinaryChunkSendsWhatFits) {
    std::string bin;
    for (int i = 0; i < 600; i++) bin.push_back(static_cast<char>(0x80 + i % 100));
    Write("bin.ob3", bin);
    SetText(FileStatusRec.FileOb3, "bin.ob3");
    ASSERT_EQ(FunzPrecarica(Tx, Request({"Z.10"})), 0);
    EXPECT_LE(Reply().size(), 255u);
    std::string got = Unpack(Reply());
    EXPECT_EQ(got.size(), 127u);
    EXPECT_EQ(got, bin.substr(9, got.size()));
}

}  // namespace
