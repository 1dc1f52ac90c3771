// The debugger cycle between processes: a "Y." message starts the program
// that DEBUGGER names (here a script running `zarn-dde debugger`), which
// connects, gets the message without its first five characters, and
// answers with commands for the terminal.
#include "bridge_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

class Debugger : public BridgeTest {
protected:
    void SetUp() override {
        // A name of its own: tests running side by side or one after the
        // other must not see each other's debugger among the running programs.
        static int tests = 0;
        char name[16];
        std::snprintf(name, sizeof name, "d%05d%02d", int(getpid() % 100000), ++tests % 100);
        service = name;
        script = work.file(service + ".sh");
        WriteFileBytes(script, "#!/bin/sh\n"
                               "echo started >> '" + work.file("runs") + "'\n"
                               "'" + BuiltProgram("tools/zarn-dde") + "' debugger --service " + service +
                                   " <'" + work.file("in") + "' >'" + work.file("out") + "' 2>'" +
                                   work.file("err") + "'\n");
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);
        // Its input: held open here for writing, so its open never waits.
        ASSERT_EQ(mkfifo(work.file("in").c_str(), 0600), 0);
        input = open(work.file("in").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(input, 0);
    }
    void TearDown() override {
        if (input >= 0) close(input);
    }
    void Answer(const std::string& line) {
        std::string l = line + "\n";
        ASSERT_EQ(write(input, l.data(), l.size()), ssize_t(l.size()));
    }
    std::string service, script;
    int input = -1;
};

TEST_F(Debugger, StartedByYDotGetsTheMessageAndAnswersTheTerminal) {
    StartDriver("V = 4\nSTX = 1\nDEBUGGER = " + script + "\n");

    pty->Write(LineFrame("5Y.\x01" "ABC"));
    // Parameters 2 to 16 without the terminal digit: ABC and 14 separators.
    ASSERT_TRUE(WaitForFile(work.file("out"), "ABC" + Seps(14) + "\n", 8000))
        << ReadFileBytes(work.file("err")) << driver->Stderr();

    Answer("5RESET");
    EXPECT_EQ(pty->ReadUntilSuffix("\x1F", 3000), LineFrame("/CMD5RESET"));

    // Running now: the next "Y." message goes to it without a second start.
    pty->Write(LineFrame("5Y.\x01" "DEF"));
    ASSERT_TRUE(WaitForFile(work.file("out"), "DEF" + Seps(14) + "\n", 3000)) << driver->Stderr();
    EXPECT_EQ(ReadFileBytes(work.file("runs")), "started\n");

    // At most 100 bytes are taken of an answer.
    Answer("5" + std::string(150, 'y'));
    EXPECT_EQ(pty->ReadUntilSuffix("\x1F", 3000), LineFrame("/CMD5" + std::string(99, 'y')));

    // The debugger leaves: the box, and the driver ends its own advise loop.
    close(input);
    input = -1;
    EXPECT_TRUE(driver->WaitForStderr(Box("The debugger has disconnected."), 5000)) << driver->Stderr();
    EXPECT_TRUE(WaitForFile(work.file("err"), "advise loop stopped on debug", 3000)) << ReadFileBytes(work.file("err"));
    EXPECT_EQ(StopDriver(), 0);
    EXPECT_EQ(Count(driver->Stderr(), "[Dde Error Messages]"), 0u) << driver->Stderr();
}

TEST_F(Debugger, ShutdownSaysGoodbyeToTheDebugger) {
    StartDriver("V = 1\nSTX = 1\nDEBUGGER = " + script + "\n");
    pty->Write(LineFrame("7Y."));
    ASSERT_TRUE(WaitForFile(work.file("out"), Seps(14) + "\n", 8000)) << driver->Stderr();
    EXPECT_EQ(StopDriver(), 0);
    EXPECT_TRUE(WaitForFile(work.file("err"), "advise loop stopped on debug", 3000));
    EXPECT_TRUE(WaitForFile(work.file("err"), "has disconnected", 3000)) << ReadFileBytes(work.file("err"));
}

TEST_F(Debugger, OneThatCannotStartGivesTheBoxAndEmptiesTheMessage) {
    WriteFileBytes(work.file("plain.txt"), "not a program\n");  // no execute permission
    const std::string programs[] = {"no-such-debugger-here", work.file("plain.txt"), "C:\\TOOLS\\Vud3D.EXE"};
    for (const std::string& program : programs) {
        StartDriver("V = 1\nSTX = 1\nDEBUGGER = " + program + "\n");
        pty->Write(LineFrame("5Y.\x01" "ABC"));
        EXPECT_TRUE(driver->WaitForStderr(Box("Debugging Tolvo: can' t start the debugger " + program +
                                              ". Try manually and restart the Tolvo!"),
                                          3000))
            << program << driver->Stderr();
        std::string out;
        EXPECT_EQ(Transaction({"request", "zarndrv", "vud", "rxfile"}, &out), 0) << program;
        EXPECT_EQ(out, "\n") << program;
        EXPECT_EQ(Transaction({"request", "zarndrv", "vud", "debug"}, &out), 4) << program;
        EXPECT_EQ(StopDriver(), 0) << program;
    }
}

}  // namespace
