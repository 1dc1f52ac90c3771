// "C." series: the global load of every record, later updates of only the
// records that differ from the image, the reply size rule, the time
// allowance, failures of the files, and series that are broken or resumed.
#include "firmware_fixture.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

using namespace zarn::config;
using namespace zarn::core;
using namespace zarn::status;
using namespace zarn::terminal;

namespace {

const std::string kSep = "\x01";
const std::string kFF = "\x0c";

class LoadTest : public FirmwareTest {
protected:
    void SetUp() override {
        FirmwareTest::SetUp();
        ObjectFileSpec layout;
        layout.file_pack = {"ART S5U2D3", "CLI S4", "LNG S300"};
        layout.agg_first = {"ART;RI", "MISS;--", "CLI;--"};
        layout.agg_files = {"ART;RI", "CLI;--"};
        Install(layout);
        art = {Art("ab", "123", "-45"), Art("cd", "4", "5"), Art("ef", "", "6")};
        Write("art.d05", Join(art));
        Write("cli.dxx", "c1  @\r\nc2  @\r\n");
    }
    static std::string Join(const std::vector<std::string>& records) {
        std::string s;
        for (auto& r : records) s += r;
        return s;
    }
    // A global load through to its end.
    void GlobalLoad() {
        auto replies = LoadSeries();
        ASSERT_EQ(replies.size(), 5u);
        ReadStatusFile(kTerm);
        ASSERT_EQ(FileStatusRec.AggFrst, 1);
    }
    // One list entry, LNG, of three 200-character records a, b and c: one
    // record a reply.
    void InstallLongRecords() {
        ObjectFileSpec layout;
        layout.file_pack = {"LNG S200"};
        layout.agg_first = {"LNG;RI"};
        layout.agg_files = {"LNG;RI"};
        Install(layout);
        Write("lng.d05", LongRecord('a') + LongRecord('b') + LongRecord('c'));
    }
    static std::string LongRecord(char c) { return std::string(200, c) + "@\r\n"; }
    std::vector<std::string> art;
};

TEST_F(LoadTest, GlobalLoadSendsEveryRecordAndBuildsTheImage) {
    auto replies = LoadSeries();
    std::vector<std::string> expected = {
        "\x02" "ART\x01" "D",
        "ab\x01" "123\x01" "-45" + kFF + "cd\x01" "4\x01" "5" + kFF + "ef\x01\x01" "6",
        "\x02" "CLI\x01" "D",  // MISS has no PC file: passed over in the same request
        "c1" + kFF + "c2",
        "\x03",
    };
    EXPECT_EQ(replies, expected);
    EXPECT_EQ(Read("art.i05"), Read("art.d05"));
    EXPECT_FALSE(Exists("cli.i05"));
    ReadStatusFile(kTerm);
    EXPECT_EQ(FileStatusRec.AggFrst, 1);
    EXPECT_EQ(FileStatusRec.ProFunz, 0);

    EXPECT_TRUE(LoggedExactly("### Carico Globale Archivi:VUD N:5  FILE <ART> ###"));
    EXPECT_TRUE(LoggedExactly("### Carico Globale Archivi:VUD N:5  FILE <MISS> ###"));
    EXPECT_TRUE(LoggedExactly("### Carico Globale Archivi:VUD N:5  FILE <> ###"));  // the list's end
    EXPECT_TRUE(LoggedExactly("Estratto File numero:<1> ###"));
    EXPECT_TRUE(LoggedExactly("Estratto File numero:<3> ###"));
    auto log = Log();
    EXPECT_EQ(std::count(log.begin(), log.end(), std::string()), 5);  // one empty text per line
}

TEST_F(LoadTest, LogTextsShowFromTheirLevel) {
    ZarnVerbose = 2;
    LoadSeries();
    EXPECT_TRUE(LoggedExactly("### Carico Globale Archivi:VUD N:5  FILE <CLI> ###"));
    EXPECT_FALSE(Logged("Estratto"));  // level 3
    ZarnVerbose = 1;
    InstallRecordingMainWindow();
    LoadSeries();
    EXPECT_TRUE(Log().empty());
}

TEST_F(LoadTest, UpdateSendsOnlyWhatChangedWithNumbers) {
    GlobalLoad();
    art[1] = Art("CD", "44", "5");
    art.push_back(Art("gh", "7", "8"));
    Write("art.d05", Join(art));

    auto replies = LoadSeries();
    std::vector<std::string> expected = {
        "\x02" "ART\x01" "M\x01" "0",
        "2\x01" "CD\x01" "44\x01" "5" + kFF + "4\x01" "gh\x01" "7\x01" "8",
        "\x02" "CLI\x01" "D",  // no image: every record again
        "c1" + kFF + "c2",
        "\x03",
    };
    EXPECT_EQ(replies, expected);
    EXPECT_EQ(Read("art.i05"), Read("art.d05"));
    EXPECT_TRUE(LoggedExactly("### Aggiornamento Archivi: VUD N:5   FILE <ART> ###"));

    // Nothing changed: no body, the same request goes on to the next header.
    replies = LoadSeries();
    expected = {"\x02" "ART\x01" "M\x01" "0", "\x02" "CLI\x01" "D", "c1" + kFF + "c2", "\x03"};
    EXPECT_EQ(replies, expected);
}

TEST_F(LoadTest, RecordsLostFromThePcFileAreSentBlank) {
    art.push_back(Art("gh", "7", "8"));
    Write("art.d05", Join(art));
    GlobalLoad();
    art.resize(2);
    Write("art.d05", Join(art));

    auto replies = LoadSeries();
    EXPECT_EQ(replies[1], "3\x01\x01\x01" + kFF + "4\x01\x01\x01");
    std::string image = Read("art.i05");
    EXPECT_EQ(image.size(), 4u * 22);  // the image keeps its length
    EXPECT_EQ(image.substr(44), std::string(44, ' '));
    // The next update finds nothing to send.
    replies = LoadSeries();
    EXPECT_EQ(replies[1], "\x02" "CLI\x01" "D");
}

TEST_F(LoadTest, EmptyListEndsAtOnce) {
    Install(ObjectFileSpec{});
    EXPECT_EQ(AskC(), "\x03");
    ReadStatusFile(kTerm);
    EXPECT_EQ(FileStatusRec.AggFrst, 1);
    EXPECT_EQ(AskC(), "\x03");  // the update list is empty too
}

// A long file is read in blocks that grow while an update scans it; a record
// length that does not divide a block, changes on both sides of each block's
// end, and an image shorter than the PC file (its blocks end elsewhere).
TEST_F(LoadTest, UpdateFindsEveryChangeAcrossBlocks) {
    GlobalLoad();
    std::vector<std::string> recs;
    for (int i = 1; i <= 2000; ++i) recs.push_back(Art("r", std::to_string(i), "0"));
    Write("art.i05", Join(std::vector<std::string>(recs.begin(), recs.end() - 5)));
    const std::vector<int> changed = {1, 186, 187, 558, 559, 1302, 1303};
    for (int n : changed) recs[n - 1] = Art("new", std::to_string(n), "1");
    Write("art.d05", Join(recs));

    auto replies = LoadSeries();
    ASSERT_GE(replies.size(), 3u);
    std::vector<std::string> lines;
    for (size_t i = 1; i < replies.size() && replies[i][0] != 0x02; ++i) {
        size_t from = 0;
        for (size_t ff; (ff = replies[i].find(kFF, from)) != std::string::npos; from = ff + 1)
            lines.push_back(replies[i].substr(from, ff - from));
        lines.push_back(replies[i].substr(from));
    }
    std::vector<std::string> expected;
    for (int n : changed) expected.push_back(std::to_string(n) + "\x01" "new\x01" + std::to_string(n) + "\x01" "1");
    for (int n = 1996; n <= 2000; ++n) expected.push_back(std::to_string(n) + "\x01" "r\x01" + std::to_string(n) + "\x01" "0");
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(Read("art.i05"), Read("art.d05"));
}

// Lines of given lengths through the reply size rule.
class ReplySizeTest : public LoadTest {
protected:
    std::vector<std::string> Replies(const std::vector<size_t>& lengths) {
        ObjectFileSpec layout;
        layout.file_pack = {"LNG S300"};
        layout.agg_first = {"LNG;--"};
        layout.agg_files = {"LNG;--"};  // later series are updates; without an image they send all
        Install(layout);
        std::string file;
        for (size_t n : lengths) file += std::string(n, 'x') + std::string(300 - n, ' ') + "@\r\n";
        Write("lng.dxx", file);
        auto replies = LoadSeries();
        if (replies.size() < 2) return {};
        replies.erase(replies.begin());  // the header
        replies.pop_back();              // 0x03
        return replies;
    }
    static std::string X(size_t n) { return std::string(n, 'x'); }
};

TEST_F(ReplySizeTest, RepliesHoldAtMost254Characters) {
    EXPECT_EQ(Replies({200, 53, 10}), (std::vector<std::string>{X(200) + kFF + X(53), X(10)}));
    EXPECT_EQ(Replies({253, 1}), (std::vector<std::string>{X(253), X(1)}));
    EXPECT_EQ(Replies({200, 54}), (std::vector<std::string>{X(200), X(54)}));
    // A line longer than a reply goes alone.
    EXPECT_EQ(Replies({254, 1}), (std::vector<std::string>{X(254), X(1)}));
    EXPECT_EQ(Replies({5, 300, 5}), (std::vector<std::string>{X(5), X(300), X(5)}));
}

TEST_F(LoadTest, ResetWhileALineWaitsLosesNothing) {
    InstallLongRecords();
    auto rec = LongRecord;
    LoadSeries();
    Write("lng.d05", rec('A') + rec('B') + rec('C'));

    EXPECT_EQ(AskC(), "\x02" "LNG\x01" "M\x01" "0");
    EXPECT_EQ(AskC(), "1\x01" + std::string(200, 'A'));  // record 2 does not fit this reply
    // A series reset (a barcode request keeps the update list) before the next reply.
    AskB(0, 0x03);
    auto replies = LoadSeries();
    std::vector<std::string> expected = {"\x02" "LNG\x01" "M\x01" "0", "2\x01" + std::string(200, 'B'),
                                         "3\x01" + std::string(200, 'C'), "\x03"};
    EXPECT_EQ(replies, expected);
    EXPECT_EQ(Read("lng.i05"), Read("lng.d05"));
}

// The PC file is replaced (by rename, as an application saves it) between
// two bodies: the next body reads the file the name names now.
TEST_F(LoadTest, ABodyReadsThePcFileItsNameNamesNow) {
    InstallLongRecords();
    auto rec = LongRecord;
    EXPECT_EQ(AskC(), "\x02" "LNG\x01" "D");
    EXPECT_EQ(AskC(), std::string(200, 'a'));  // one record a reply
    Write("lng.new", rec('x') + rec('y') + rec('z'));
    ASSERT_EQ(std::rename(dir.file("lng.new").c_str(), dir.file("lng.d05").c_str()), 0);
    EXPECT_EQ(AskC(), std::string(200, 'y'));
    EXPECT_EQ(AskC(), std::string(200, 'z'));
    EXPECT_EQ(AskC(), "\x03");
    EXPECT_EQ(Read("lng.i05"), rec('a') + rec('y') + rec('z'));  // what the terminal holds
}

// A clock that moves on by one second at each reading.
class TickingClock : public platform::LoopClock {
public:
    int64_t NowMs() override { return now_ms += 1000; }
    std::time_t TimeOfDay() override { return 0; }
    int64_t TimeOfDayMs() override { return 0; }
    void SleepFor(int) override {}
    int64_t now_ms = 0;
};
TickingClock ticking;

TEST_F(LoadTest, TimeAllowanceSpreadsTheWorkWithoutLosingLines) {
    GlobalLoad();
    std::vector<std::string> many;
    for (int i = 0; i < 40; ++i) many.push_back(Art("r" + std::to_string(i), std::to_string(i), "0"));
    Write("art.d05", Join(many));
    const std::string image = Join(many);
    many[30] = Art("new", "30", "1");
    many[39] = Art("new", "39", "1");
    Write("art.i05", image);
    Write("art.d05", Join(many));

    // One step a request: the clock is read before each run of equal records
    // and before each record that differs, and each reading is a second on.
    ConfigRec.NumeroSecondiTimeout = 3;
    platform::SetLoopClock(&ticking);
    auto replies = LoadSeries();
    std::vector<std::string> bodies;
    int empty = 0;
    for (auto& r : replies) {
        if (r.empty()) ++empty;
        else bodies.push_back(r);
    }
    EXPECT_GE(empty, 2);  // the runs of equal records before 31 and before 40 took a request each
    std::vector<std::string> expected = {"\x02" "ART\x01" "M\x01" "0", "31\x01" "new\x01" "30\x01" "1",
                                         "40\x01" "new\x01" "39\x01" "1", "\x02" "CLI\x01" "D", "c1", "c2",
                                         "\x03"};
    EXPECT_EQ(bodies, expected);
    EXPECT_EQ(Read("art.i05"), Read("art.d05"));
    EXPECT_TRUE(LoggedExactly("### Carico Archivi:VUD N:5 CORPO <art.d05> ###"));

    // A zero allowance is taken as the default, not as "no time at all".
    ConfigRec.NumeroSecondiTimeout = 0;
    platform::ManualClock still;
    platform::SetLoopClock(&still);
    EXPECT_EQ(AskC(), "\x02" "ART\x01" "M\x01" "0");
    platform::SetLoopClock(nullptr);  // before the clock goes
}

TEST_F(LoadTest, RecordNumbersPast65535SurviveBetweenRequests) {
    ObjectFileSpec layout;
    layout.file_pack = {"BIG S1"};
    layout.agg_first = {"BIG;RI"};
    layout.agg_files = {"BIG;RI"};
    Install(layout);
    const size_t n = 70000;
    std::string file;
    for (size_t i = 0; i < n; ++i) file += "a@\r\n";
    Write("big.d05", file);
    Write("big.i05", file);
    ReadStatusFile(kTerm);
    FileStatusRec.AggFrst = 1;
    WriteStatusFile(kTerm);
    file[(68000 - 1) * 4] = 'b';
    file[(n - 1) * 4] = 'c';
    Write("big.d05", file);

    ConfigRec.NumeroSecondiTimeout = 3;  // a clock reading a second: the scan takes several requests
    platform::SetLoopClock(&ticking);
    auto replies = LoadSeries();
    std::vector<std::string> bodies;
    for (auto& r : replies)
        if (!r.empty()) bodies.push_back(r);
    EXPECT_GT(replies.size(), 5u);
    EXPECT_EQ(bodies, (std::vector<std::string>{"\x02" "BIG\x01" "M\x01" "0", "68000\x01" "b", "70000\x01" "c",
                                                "\x03"}));
    EXPECT_EQ(Read("big.i05"), file);
}

TEST_F(LoadTest, PcFileThatCannotBeOpenedIsNeverFinished) {
    EXPECT_EQ(AskC(), "\x02" "ART\x01" "D");
    std::filesystem::rename(dir.file("art.d05"), dir.file("art.keep"));
    std::filesystem::create_directory(dir.file("art.d05"));  // there, but not a file to read
    for (int i = 0; i < 3; ++i) EXPECT_EQ(AskC(), "");
    EXPECT_TRUE(Logged("### ERRORE Carico Archivi:VUD N:5 FILE <art.d05>: apertura fallita"));
    std::filesystem::remove(dir.file("art.d05"));
    std::filesystem::rename(dir.file("art.keep"), dir.file("art.d05"));
    auto replies = LoadSeries();
    EXPECT_EQ(replies.front(), "ab\x01" "123\x01" "-45" + kFF + "cd\x01" "4\x01" "5" + kFF + "ef\x01\x01" "6");
    EXPECT_EQ(Read("art.i05"), Read("art.d05"));
}

TEST_F(LoadTest, ImageThatCannotBeWrittenIsNeverFinished) {
    std::filesystem::create_directory(dir.file("art.i05"));
    EXPECT_EQ(AskC(), "\x02" "ART\x01" "D");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(AskC(), "");
    EXPECT_TRUE(Logged("### ERRORE Carico Archivi:VUD N:5 FILE <art.i05>: apertura fallita"));
    std::filesystem::remove(dir.file("art.i05"));
    auto replies = LoadSeries();
    EXPECT_EQ(replies.size(), 4u);  // the body, CLI's header and body, 0x03
    EXPECT_EQ(Read("art.i05"), Read("art.d05"));
}

TEST_F(LoadTest, EntriesThatCannotBeServedArePassedOverWithALogLine) {
    ObjectFileSpec layout;
    layout.file_pack = {"WIDE S400", "CLI S4"};
    layout.agg_first = {"WIDE;--", "LONG;--" + std::string(90, 'p'), "CLI;--"};
    Install(layout);
    Write("wide.dxx", std::string(403, 'w'));
    auto replies = LoadSeries();
    EXPECT_EQ(replies, (std::vector<std::string>{"\x02" "CLI\x01" "D", "c1" + kFF + "c2", "\x03"}));
    EXPECT_TRUE(Logged("FILE <WIDE>: record troppo lungo"));
    EXPECT_TRUE(Logged("FILE <LONG>: nome di file troppo lungo"));
}

TEST_F(LoadTest, RestartInTheMiddleOfAFileContinuesWhereItStopped) {
    // The status record is the only memory: wipe everything else between requests.
    ObjectFileSpec layout;
    layout.file_pack = {"LNG S200"};
    layout.agg_first = {"LNG;R-"};
    Install(layout);
    std::string file;
    for (char c : std::string("abcde")) file += std::string(200, c) + "@\r\n";
    Write("lng.d05", file);
    std::vector<std::string> replies;
    for (int i = 0; i < 7; ++i) {
        replies.push_back(AskC());
        FileStatusRec = TipoFileStatusRec{};
        t.fill(0);
    }
    std::vector<std::string> expected = {"\x02" "LNG\x01" "D"};
    for (char c : std::string("abcde")) expected.push_back(std::string(200, c));
    expected.push_back("\x03");
    EXPECT_EQ(replies, expected);
}

}  // namespace
