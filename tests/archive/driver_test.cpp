// The archive requests over the real driver: a zarndrv process in a fresh
// working directory, its serial port a pseudo-terminal on which the test
// plays the network controller with its terminals, speaking framed messages.
#include "link/stuff.h"
#include "support/archive_records.h"
#include "support/line_frames.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

using namespace zarn::link;

namespace {

std::string Pack(const std::string& bytes) {
    char out[256];
    tx_stuff_status.restart = 1;
    tx_stuff_status.len_buffer = static_cast<uint16_t>(bytes.size());
    tx_stuff_status.compress_termi = 1;
    Stuff(out, bytes.data(), 255);
    return out;
}

std::string Unpack(const std::string& packed) {
    std::vector<char> out(2651);
    rx_stuff_status.restart = 1;
    rx_stuff_status.len_buffer = 2650;
    int n = UnStuff(out.data(), packed.c_str());
    return std::string(out.data(), n);
}


std::string DriverProgram() { return BuiltProgram("zarndrv"); }

// A frame whose check byte comes out as 0x15 reads as a NAK on the line; a
// terminal avoids such texts, and so must a test that builds random names.
bool CheckIsNak(const std::string& text) {
    unsigned char c = 0;
    for (unsigned char b : text) c ^= b;
    return c == 0x15;
}

class DriverArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 600; i++) preload.push_back(static_cast<char>(0x21 + (i * 7) % 90));
        WriteFileBytes(work.file("prog.ob3"), preload);
        Start();
    }
    void TearDown() override { Stop(); }

    // Each start gets a line of its own: the one a stopped driver used may
    // still be held in exclusive mode by this side's open slave.
    void Start() {
        pty = std::make_unique<Pty>();
        WriteFileBytes(work.file("config.neb"), "COM = 1,9600,N,8,1\nCOM1 = " + pty->slave_path() +
                                                    "\nSTX = 1\nV = 3\nONLINE = 40\nP0 = 0-9:prog.src\n");
        driver = std::make_unique<Process>(DriverProgram(), std::vector<std::string>{"--headless"}, work.path(),
                                           std::vector<std::string>{"ZARN_DDE_DIR=" + dde.path(), "QT_QPA_PLATFORM=offscreen"});
        ASSERT_TRUE(driver->WaitForStdout("DuzuDov inizializzata...", 10000)) << driver->Stdout() << driver->Stderr();
    }
    void Stop() {
        if (!driver) return;
        driver->Signal(SIGTERM);
        EXPECT_EQ(driver->Wait(10000), 0) << driver->Stderr();
        driver.reset();
    }

    // Sends terminal n's body and returns the reply text after its digit.
    std::string Ask(int n, const std::string& body) {
        pty->Write(LineFrame(std::string(1, static_cast<char>('0' + n)) + body));
        std::string got = pty->ReadUntilSuffix("\x1F", 5000);
        if (got.size() < 4 || got[0] != '\x1E') {
            ADD_FAILURE() << "no framed reply to " << body;
            return "";
        }
        size_t cr = got.find('\r');
        EXPECT_EQ(got[1], static_cast<char>('0' + n));
        return got.substr(2, cr - 2);
    }
    std::string Log() { return driver->Stdout(); }
    bool Logged(const std::string& text) { return driver->WaitForStdout(text, 2000); }

    std::string Read(const std::string& name) { return ReadFileBytes(work.file(name)); }
    void Write(const std::string& name, const std::string& bytes) { WriteFileBytes(work.file(name), bytes); }

    std::unique_ptr<Pty> pty;
    TempDir work;
    TempDir dde;
    std::string preload;
    std::unique_ptr<Process> driver;
};

const char Sep = '\x01';

TEST_F(DriverArchiveTest, PreloadByPosition) {
    EXPECT_EQ(Unpack(Ask(3, "Z.1")), "\x03" + preload.substr(0, 253));
    EXPECT_EQ(Unpack(Ask(3, "Z.255")), preload.substr(254, 255));
    EXPECT_EQ(Ask(3, "Z.601"), "");
    EXPECT_EQ(Ask(3, "Z.602"), "\x16");
    EXPECT_TRUE(Logged("Offset errato nel file: prog.ob3"));
    EXPECT_TRUE(Logged("Errore nella funzione:  Z.602"));
}

TEST_F(DriverArchiveTest, GlobalLoadAcrossARestart) {
    Write("corto.d04", "ABCDEFGH@\r");
    EXPECT_EQ(Unpack(Ask(4, std::string("X.1") + Sep + "\x04" "corto")), "ABCDEFGH@\r");
    EXPECT_EQ(Read("corto.i04"), "ABCDEFGH@\r");
    EXPECT_EQ(Ask(4, std::string("X.11") + Sep), "\x18");

    // A chunk that would end inside a record end takes it whole.
    const std::string arc = std::string(254, 'a') + "@\r\n" + ArchiveRecords(10);
    Write("lungo.dxx", arc);
    std::string first = Unpack(Ask(4, std::string("X.1") + Sep + "Alungo"));
    EXPECT_EQ(first, arc.substr(0, 257));

    // The driver stops and starts again; the status record carries on.
    Stop();
    Start();
    std::string got = first;
    for (int guard = 0; guard < 10; guard++) {
        std::string reply = Ask(4, "X." + std::to_string(got.size() + 1) + Sep);
        if (reply == "\x18") break;
        got += Unpack(reply);
    }
    EXPECT_EQ(got, arc);
    EXPECT_EQ(Read("lungo.i04"), arc);
}

TEST_F(DriverArchiveTest, UpdateCases) {
    // Identical image: the record count.
    Write("cli.dxx", ArchiveRecords(5));
    Write("cli.i05", ArchiveRecords(5));
    EXPECT_EQ(Ask(5, std::string("W.1") + Sep + "0cli"), "5");

    // Only record 3 differs: one entry, then the count once confirmed.
    std::string arc = ArchiveRecords(5);
    arc.replace(80, 40, ArchiveRecord(3, 'N'));
    Write("cli.dxx", arc);
    EXPECT_EQ(Ask(5, std::string("W.1") + Sep + "0cli"), "3" + std::string(1, Sep) + Pack(ArchiveRecord(3, 'N')));
    EXPECT_EQ(Ask(5, std::string("W.4") + Sep), "5");
    EXPECT_EQ(Read("cli.i05"), arc);

    // A longer image is cut to the archive.
    Write("cli.i05", arc + ArchiveRecords(2));
    EXPECT_EQ(Ask(5, std::string("W.1") + Sep + "0cli"), "5");
    EXPECT_EQ(Read("cli.i05").size(), 200u);

    // All-records mode sends from record 1 whatever the image holds.
    std::string all;
    for (int k = 1; k <= 5; k++) all += std::to_string(k) + Sep + Pack(k == 3 ? ArchiveRecord(3, 'N') : ArchiveRecord(k));
    EXPECT_EQ(Ask(5, std::string("W.1") + Sep + "@cli"), all);

    // A continuation of the wrong kind.
    Write("x.dxx", ArchiveRecords(1));
    EXPECT_NE(Ask(5, std::string("X.1") + Sep + "0x"), "\x16");
    EXPECT_EQ(Ask(5, std::string("W.2") + Sep), "\x16\x16");
    EXPECT_TRUE(Logged("Errore nella funzione:  W.2"));
}

TEST_F(DriverArchiveTest, DownloadHeadAppendAndGap) {
    const std::string data(100, 'd');
    Write("ordini.s06", std::string(300, 'o'));
    EXPECT_EQ(Ask(6, std::string("V.1") + Sep + "ordini" + Sep + Pack(data)), "\x18");
    EXPECT_EQ(Read("ordini.s06"), data);
    EXPECT_EQ(Ask(6, std::string("V.101") + Sep + Pack("more")), "\x18");
    EXPECT_EQ(Read("ordini.s06"), data + "more");
    EXPECT_EQ(Ask(6, std::string("V.500") + Sep + Pack("gap")), "\x16");
    EXPECT_EQ(Read("ordini.s06"), data + "more");

    // A body while another transfer is in progress.
    EXPECT_EQ(Ask(7, std::string("V.5") + Sep + Pack("x")), "\x16\x16");
}

TEST_F(DriverArchiveTest, NamesFromTheTerminalStayInside) {
    // The directory's random name is part of the requests: take one whose
    // requests all frame cleanly.
    std::unique_ptr<TempDir> outside_dir;
    std::vector<std::string> asks;
    std::string leaf;
    for (;;) {
        outside_dir = std::make_unique<TempDir>();
        const std::string& path = outside_dir->path();
        leaf = path.substr(path.rfind('/') + 1);
        asks.clear();
        for (const std::string& name : {"../" + leaf + "/x", path + "/x", "a/../../" + leaf + "/x"})
            asks.push_back(std::string("V.1") + Sep + name + Sep + Pack("evil"));
        asks.push_back(std::string("X.1") + Sep + "A../../etc/passwd");
        asks.push_back(std::string("X.1") + Sep + "A../" + leaf + "/secret");
        asks.push_back(std::string("W.1") + Sep + "0../" + leaf + "/secret");
        bool clean = true;
        for (const std::string& a : asks) clean = clean && !CheckIsNak("8" + a);
        if (clean) break;
    }
    TempDir& outside = *outside_dir;
    WriteFileBytes(outside.file("secret.dxx"), "secret@\r\n");
    for (const std::string& a : asks) {
        SCOPED_TRACE(a);
        EXPECT_EQ(Ask(8, a), "\x16");
    }
    std::string folded = leaf;
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(Logged("Nome di file rifiutato: ../" + folded + "/secret.dxx"));

    EXPECT_FALSE(PathExists(outside.file("x.s08")));
    EXPECT_FALSE(PathExists(outside.file("secret.i08")));
    EXPECT_FALSE(PathExists(work.file("a")));
    EXPECT_EQ(ReadFileBytes(outside.file("secret.dxx")), "secret@\r\n");
}

}  // namespace
