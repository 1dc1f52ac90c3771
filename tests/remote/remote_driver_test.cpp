// The driver itself on a remote line: a line-state notification from an
// RFC 2217 server becomes the same line-fault log line as a fault on a
// local port.
#include "scripted_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

TEST(RemoteDriver, ALineStateNotificationIsLoggedAsALineFault) {
    std::atomic<bool> go{false};
    ScriptedServer server({[&](ServerConn& c) {
        c.Negotiate();
        for (int i = 0; i < 3000 && !go; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        c.Send(ComPortSub(std::string{char(106), char(0x08)}));  // NOTIFY-LINESTATE: framing error
        c.ReadUntilClosed(20000);
    }});
    TempDir root;
    std::string run = root.file("run"), dde = root.file("dde");
    mkdir(run.c_str(), 0755);
    mkdir(dde.c_str(), 0700);
    Process fixture(BuiltProgram("tools/zarnsim"), {"--write-fixtures", "-d", run, "--com1", server.url()}, root.path());
    ASSERT_EQ(fixture.Wait(20000), 0) << fixture.Stderr();

    Process driver(BuiltProgram("zarndrv"), {"--headless"}, run, {"ZARN_DDE_DIR=" + dde});
    ASSERT_TRUE(driver.WaitForStdout("ATTIVARE I TERMINALI", 20000)) << driver.Stdout() << driver.Stderr();
    go = true;
    EXPECT_TRUE(driver.WaitForStdout("Problemi nella ricezione seriale: Errore di frame", 20000))
        << driver.Stdout() << driver.Stderr();
    driver.Signal(SIGTERM);
    EXPECT_EQ(driver.Wait(10000), 0);
}
