// Whole firmware series through the real driver, zarndrv --headless, on a
// pseudo-terminal: a preload, a global load, an update and a download, with
// an object file and PC archives made here; repeated and out-of-sequence
// requests; and restarts of the driver in the middle of a series.
#include "support/line_frames.h"
#include "support/object_file_writer.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

const char kReady[] = "ATTIVARE I TERMINALI";
const std::string kFF = "\x0c";

std::string Art(const std::string& s, const std::string& u, const std::string& d) {
    auto pad = [](const std::string& v, size_t w, bool left) {
        std::string b(w - v.size(), ' ');
        return left ? v + b : b + v;
    };
    return pad(s, 5, true) + pad(u, 5, false) + pad(d, 9, false) + "@\r\n";
}

class DriverSeriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteObjectFile(work.file("prog.obj"), EverySectionProgram());
        WriteFileBytes(work.file("prog.ob3"), "");
        WriteFileBytes(work.file("art.d05"), Art("ab", "1", "-1") + Art("cd", "2", "-2") + Art("ef", "3", "-3"));
        WriteFileBytes(work.file("cli.dxx"), "c1  @\r\nc2  @\r\n");
        Start();
    }
    void TearDown() override { Stop(); }

    // Every start takes a fresh pseudo-terminal, as one keeps the settings of
    // its last opener.
    void Start() {
        pty = std::make_unique<Pty>();
        WriteFileBytes(work.file("config.neb"), "V = 3\nSTX = 1\nONLINE = 40\nCOM = 1,9600,N,8,1\nP0 = 5-5:prog.src\n"
                                                "COM1 = " + pty->slave_path() + "\n");
        driver = std::make_unique<Process>(BuiltProgram("zarndrv"), std::vector<std::string>{"--headless"},
                                           work.path(), std::vector<std::string>{"ZARN_DDE_DIR=" + dde.path()});
        ASSERT_TRUE(driver->WaitForStdout(kReady, 5000)) << driver->Stdout() << driver->Stderr();
    }
    void Stop() {
        if (!driver) return;
        driver->Signal(SIGTERM);
        EXPECT_EQ(driver->Wait(5000), 0);
        driver.reset();
    }
    void Restart() {
        Stop();
        Start();
    }

    // Terminal 5's request body; returns the text of the framed reply.
    std::string Ask(const std::string& body) {
        pty->Write(LineFrame("5" + body));
        std::string got = pty->ReadUntilSuffix("\x1F", 5000);
        size_t cr = got.find('\r');
        if (got.size() < 2 || got[0] != '\x1E' || got[1] != '5' || cr == std::string::npos) {
            ADD_FAILURE() << "no reply to " << body << ": " << got;
            return "<none>";
        }
        EXPECT_EQ(got, LineFrame(got.substr(1, cr - 1)));
        return got.substr(2, cr - 2);
    }
    std::string B(int npro, char selector, const std::string& param = "") {
        number = npro;
        return Ask("B." + std::to_string(npro) + std::string(1, selector) + param);
    }
    std::string C() { return Ask("C." + std::to_string(++number) + "\x01"); }
    std::string D(const std::string& param) { return Ask("D." + std::to_string(++number) + "\x01" + param); }
    std::vector<std::string> LoadSeries() {
        std::vector<std::string> replies;
        for (int i = 0; i < 50; ++i) {
            replies.push_back(C());
            if (replies.back() == "\x03" || replies.back() == "<none>") break;
        }
        return replies;
    }

    TempDir work, dde;
    std::unique_ptr<Pty> pty;
    std::unique_ptr<Process> driver;
    int number = 0;
};

TEST_F(DriverSeriesTest, PreloadLoadUpdateAndDownload) {
    // Preload: every selector, passwords right and wrong, indexes outside.
    EXPECT_EQ(B(0, 0x02), "FUNZ0");
    EXPECT_EQ(B(1, 0x02), "FUNZ1");
    EXPECT_EQ(B(2, 0x02), "\x02");
    EXPECT_EQ(B(0, 0x01), "dati0");
    EXPECT_EQ(B(1, 0x01, "SEGRETO"), "\x02");
    // The same number and head again count as a repeat of that request, so
    // another request comes between the two tries.
    EXPECT_EQ(B(0, 0x03), "EAN13");
    EXPECT_EQ(B(1, 0x01, "segreto"), "\x01");
    EXPECT_EQ(B(2, 0x01, "segreto"), "\x02");
    EXPECT_EQ(B(0, 0x04), "ART S5U2D3");
    EXPECT_EQ(B(3, 0x04), "\x02");
    EXPECT_EQ(B(0, 0x05), "\x01");
    EXPECT_TRUE(driver->WaitForStdout("### PRECARICA F-4 VUD N:5 ###", 2000)) << driver->Stdout();

    // Global load of both archives, the per-terminal one with an image.
    std::vector<std::string> expected = {
        "\x02" "ART\x01" "D",
        "ab\x01" "1\x01" "-1" + kFF + "cd\x01" "2\x01" "-2" + kFF + "ef\x01" "3\x01" "-3",
        "\x02" "CLI\x01" "D",
        "c1" + kFF + "c2",
        "\x03",
    };
    EXPECT_EQ(LoadSeries(), expected);
    EXPECT_EQ(ReadFileBytes(work.file("art.i05")), ReadFileBytes(work.file("art.d05")));

    // Update after a change, an addition and a removal.
    WriteFileBytes(work.file("art.d05"), Art("ab", "1", "-1") + Art("CD", "22", "-2"));
    EXPECT_EQ(LoadSeries(), (std::vector<std::string>{"\x02" "ART\x01" "M\x01" "0", "2\x01" "CD\x01" "22\x01" "-2" + kFF + "3\x01\x01\x01",
                                                      "\x02" "CLI\x01" "D", "c1" + kFF + "c2", "\x03"}));
    WriteFileBytes(work.file("art.d05"), Art("ab", "1", "-1") + Art("CD", "22", "-2") + Art("gh", "4", "-4") +
                                             Art("ij", "5", "-5"));
    EXPECT_EQ(LoadSeries(), (std::vector<std::string>{"\x02" "ART\x01" "M\x01" "0",
                                                      "3\x01" "gh\x01" "4\x01" "-4" + kFF + "4\x01" "ij\x01" "5\x01" "-5",
                                                      "\x02" "CLI\x01" "D", "c1" + kFF + "c2", "\x03"}));
    EXPECT_EQ(ReadFileBytes(work.file("art.i05")), ReadFileBytes(work.file("art.d05")));

    // Download: two files, the records stored byte for byte.
    EXPECT_EQ(D(""), "\x02" "ORD");
    EXPECT_EQ(D("AAA\x01" "1" + kFF + "BBB\x01" "22"), "\x03");
    EXPECT_EQ(D("CCC\x01" "333"), "\x03");
    EXPECT_EQ(D("\x03"), "\x02" "VIS");
    EXPECT_EQ(D("v1" + kFF + "v2"), "\x03");
    EXPECT_EQ(D("\x03"), "\x02");
    EXPECT_EQ(ReadFileBytes(work.file("ord.s05")), "AAA  1@\r\n" "BBB 22@\r\n" "CCC333@\r\n");
    EXPECT_EQ(ReadFileBytes(work.file("vis.s05")), "@\r\n@\r\n");  // no declaration: the closing bytes alone
    EXPECT_TRUE(driver->WaitForStdout("### FINE Scarico Files:VUD N:5  ###", 2000));
}

TEST_F(DriverSeriesTest, RepeatedRequestsAreAnsweredAgainAndJumpsRestartTheSeries) {
    B(0, 0x02);
    EXPECT_EQ(C(), "\x02" "ART\x01" "D");
    // The same request again (a lost reply): the same answer, nothing moves on.
    --number;
    EXPECT_EQ(C(), "\x02" "ART\x01" "D");
    EXPECT_EQ(C(), "ab\x01" "1\x01" "-1" + kFF + "cd\x01" "2\x01" "-2" + kFF + "ef\x01" "3\x01" "-3");
    // A request out of sequence breaks the series: it starts again at entry 0.
    number += 5;
    EXPECT_EQ(C(), "\x02" "ART\x01" "D");
    auto rest = LoadSeries();
    ASSERT_EQ(rest.size(), 4u);
    EXPECT_EQ(rest.back(), "\x03");
    EXPECT_EQ(ReadFileBytes(work.file("art.i05")), ReadFileBytes(work.file("art.d05")));
}

TEST_F(DriverSeriesTest, RestartInTheMiddleOfALoadAndOfADownload) {
    B(0, 0x02);
    EXPECT_EQ(C(), "\x02" "ART\x01" "D");
    Restart();
    EXPECT_EQ(C(), "ab\x01" "1\x01" "-1" + kFF + "cd\x01" "2\x01" "-2" + kFF + "ef\x01" "3\x01" "-3");
    Restart();
    EXPECT_EQ(C(), "\x02" "CLI\x01" "D");
    EXPECT_EQ(C(), "c1" + kFF + "c2");
    EXPECT_EQ(C(), "\x03");

    EXPECT_EQ(D(""), "\x02" "ORD");
    EXPECT_EQ(D("AAA\x01" "1"), "\x03");
    Restart();
    EXPECT_EQ(D("BBB\x01" "2"), "\x03");
    Restart();
    EXPECT_EQ(D("\x03"), "\x02" "VIS");
    EXPECT_EQ(ReadFileBytes(work.file("ord.s05")), "AAA  1@\r\n" "BBB  2@\r\n");
}

TEST_F(DriverSeriesTest, ControlBytesInAPcRecordReachTheTerminalAsBlanks) {
    // One record per byte that cannot travel inside a line: framing bytes,
    // the field and line separators, the escape, DEL. Each sits inside the
    // text field; the last records hold such bytes in a numeric field and at
    // a text's end, where blanks are dropped.
    const std::vector<int> bytes = {0x01, 0x09, 0x0a, 0x0c, 0x0d, 0x15, 0x1d, 0x1e, 0x1f, 0x7f};
    std::string pc, line;
    for (size_t i = 0; i < bytes.size(); ++i) {
        pc += Art(std::string("a") + char(bytes[i]) + "b", std::to_string(i), "-1");
        line += "a b\x01" + std::to_string(i) + "\x01" "-1" + kFF;
    }
    pc += Art("xy", std::string("7") + char(0x0d), std::string(1, char(0x7f)) + "-2");
    pc += Art("zw\x1e", "8", "-3");
    line += "xy\x01" "7\x01" "-2" + kFF + "zw\x01" "8\x01" "-3";
    WriteFileBytes(work.file("art.d05"), pc);

    B(0, 0x04);
    // Ask checks that every reply is one well-formed frame.
    std::vector<std::string> expected = {
        "\x02" "ART\x01" "D", line, "\x02" "CLI\x01" "D", "c1" + kFF + "c2", "\x03",
    };
    EXPECT_EQ(LoadSeries(), expected);
    // The image keeps the PC records as they are: the next update sends nothing.
    EXPECT_EQ(ReadFileBytes(work.file("art.i05")), pc);

    const size_t records = bytes.size() + 2;
    auto text = [](size_t r) {
        return "### Byte di controllo come spazi: VUD N:5 REC " + std::to_string(r) + " FILE <art.d05> ###";
    };
    ASSERT_TRUE(driver->WaitForStdout(text(records), 2000)) << driver->Stdout();
    std::string out = driver->Stdout();
    for (size_t r = 1; r <= records; ++r) {
        size_t at = out.find(text(r));
        EXPECT_NE(at, std::string::npos) << text(r);
        EXPECT_EQ(out.find(text(r), at + 1), std::string::npos) << "logged twice: " << text(r);
    }
}

}  // namespace
