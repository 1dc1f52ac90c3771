// The debugger's item carries messages for the debugger only. A debugger
// that connects while the last terminal message was one for the PC
// application (it started late, or came back after a restart of the
// driver) must not be handed a piece of that message.
#include "support/object_file_writer.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(DebuggerItem, ADebuggerThatConnectsGetsOnlyADebuggerMessage) {
    TempDir work, dde;
    chmod(dde.path().c_str(), 0700);
    std::vector<std::string> env = {"ZARN_DDE_DIR=" + dde.path()};
    std::string debugger = work.file("zdbgitem");
    ASSERT_EQ(symlink(BuiltProgram("tools/zarn-dde").c_str(), debugger.c_str()), 0);
    Pty pty;
    ObjectFileSpec layout;
    layout.functions = {"f0"};
    WriteObjectFile(work.file("prog.obj"), layout);
    WriteFileBytes(work.file("config.neb"), "STX = 0\nCOM = 1,9600,N,8,1\nCOM1 = " + pty.slave_path() +
                                                "\nP0 = 0-9:prog.src\nDEBUGGER = " + debugger + "\n");
    Process driver(BuiltProgram("zarndrv"), {"--headless"}, work.path(), env);
    ASSERT_TRUE(driver.WaitForStdout("ATTIVARE I TERMINALI", 10000)) << driver.Stdout() << driver.Stderr();
    Process pc(BuiltProgram("tools/zarn-dde"), {"user", "--wait", "10000"}, work.path(), env);

    // A message for the PC application reaches it once it watches the
    // driver's item.
    ASSERT_TRUE(pc.WaitForStderr("zarn-dde: watching ", 15000)) << pc.Stderr();
    pty.Write("1HELLO\x01WORLD\r");
    ASSERT_TRUE(pc.WaitForStdout("\n", 10000)) << pc.Stderr();
    ASSERT_EQ(pc.Stdout().substr(0, 23), "1<01>HELLO<01>WORLD<01>") << pc.Stderr();

    // Now the debugger connects: nothing is for it yet. Had the message for
    // the PC application been offered to it, that would come first on the
    // same conversation, before the debugger's own below.
    Process dbg(debugger, {"debugger", "--service", "zdbgitem", "--wait", "10000", "--trace"}, work.path(), env);
    ASSERT_TRUE(dbg.WaitForStderr("advise loop started on debug", 10000)) << dbg.Stderr();

    // A message for the debugger reaches it whole, and alone.
    pty.Write("1Y.\x01T1\x01STEP\r");
    ASSERT_TRUE(dbg.WaitForStdout("\n", 5000));
    EXPECT_EQ(dbg.Stdout(), "T1<01>STEP<01><01><01><01><01><01><01><01><01><01><01><01><01>\n");

    driver.Signal(SIGTERM);
    EXPECT_EQ(driver.Wait(10000), 0);
}

}  // namespace
