// The driver and a PC application (zarn-dde user) as separate processes:
// terminal messages offered on "rxfile", answers on "txfile" sent down the
// line, the connect-back, the goodbyes and a partner that dies. The reply
// watchdog's waits are in reply_watchdog_test.cpp, on a driven clock.
#include "bridge_fixture.h"

#include <signal.h>


namespace {

using PcApplication = BridgeTest;

TEST_F(PcApplication, MessagesBothWaysFramedAsTheLastReceived) {
    StartDriver("V = 4\nSTX = 0\n");
    auto user = StartUser();

    pty->Write(LineFrame("3A"));
    // '3', 0x01, "A", 15 more 0x01 and the terminator: 19 bytes.
    ASSERT_TRUE(user->WaitForStdout("3<01>A" + Seps(15) + "\n", 3000)) << driver->Stdout() << user->Stderr();
    EXPECT_NE(user->Stderr().find("ADVDATA id="), std::string::npos);
    EXPECT_NE(user->Stderr().find("name=rxfile data=19 bytes"), std::string::npos) << user->Stderr();

    user->WriteStdin("3HELLO\n");
    EXPECT_EQ(pty->ReadUntilSuffix("\x1F", 3000), LineFrame("3HELLO"));
    EXPECT_TRUE(driver->WaitForStdout("TX: [03]HELLO<13>\n", 2000)) << driver->Stdout();

    // A plain message is answered plain; an answer is cut to 765 bytes.
    pty->Write(LinePlain("3B"));
    ASSERT_TRUE(user->WaitForStdout("3<01>B" + Seps(15) + "\n", 3000));
    user->WriteStdin("3" + std::string(900, 'x') + "\n");
    EXPECT_EQ(pty->ReadUntilSuffix("\r", 3000), "3" + std::string(764, 'x') + "\r");

    EXPECT_EQ(StopDriver(), 0);
    EXPECT_EQ(Count(driver->Stderr(), "[Dde Error Messages]"), 0u) << driver->Stderr();
}

TEST_F(PcApplication, WhatTheServerAcceptsAndServes) {
    StartDriver("V = 1\nSTX = 0\n");
    const struct {
        const char* what;
        std::vector<std::string> args;
        int rc;
        std::string out;     // standard output of the transaction, when it succeeds
        std::string driver;  // text the driver then writes on stderr
    } cases[] = {
        {"names in capitals", {"connect", "ZARNDRV", "VUD"}, 0, "", ""},
        {"another topic", {"connect", "zarndrv", "system"}, 3, "", ""},
        {"rxfile before any message", {"request", "zarndrv", "vud", "rxfile"}, 0, "\n", ""},
        {"debug before any message", {"request", "zarndrv", "vud", "debug"}, 4, "", ""},
        {"rxfile in another format", {"--format", "2", "request", "zarndrv", "vud", "rxfile"}, 4, "", ""},
        {"another item", {"request", "zarndrv", "vud", "txfile"}, 4, "", ""},
        {"advise on another item", {"advstart", "zarndrv", "vud", "other"}, 4, "", ""},
        {"poke", {"poke", "zarndrv", "vud", "rxfile", "x"}, 4, "", ""},
        {"execute", {"execute", "zarndrv", "vud", "x"}, 4, "", ""},
        // Watching without a PC application's server: the connect-back fails.
        {"advise on rxfile", {"advstart", "zarndrv", "vud", "RXFILE"}, 0, "",
         Box("Cannot connect with server!")},
        {"advise on debug", {"advstart", "zarndrv", "vud", "debug"}, 0, "",
         Box("Cannot connect with program debugger!")},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(Transaction(c.args, &out), c.rc) << c.what;
        if (c.rc == 0) {
            EXPECT_EQ(out, c.out) << c.what;
        }
        if (!c.driver.empty()) {
            EXPECT_TRUE(driver->WaitForStderr(c.driver, 7000)) << c.what << driver->Stderr();
        }
    }
    // The failed connection to the PC application is reported; the
    // debugger's is not.
    EXPECT_EQ(Count(driver->Stderr(), ErrorLine("Conversation not established!")), 1u) << driver->Stderr();

    // A message: "rxfile" serves it whole, "debug" from its sixth character.
    pty->Write(LinePlain("5Q.\x01" "ABC"));
    ASSERT_TRUE(driver->WaitForStdout("Rx #1", 3000));
    std::string out;
    EXPECT_EQ(Transaction({"request", "zarndrv", "vud", "rxfile"}, &out), 0);
    EXPECT_EQ(out, "5<01>Q.<01>ABC" + Seps(14) + "\n");
    EXPECT_EQ(Transaction({"request", "zarndrv", "vud", "debug"}, &out), 0);
    EXPECT_EQ(out, "ABC" + Seps(14) + "\n");
    EXPECT_EQ(StopDriver(), 0);
}

TEST_F(PcApplication, GoodbyeOnlyOnceThenBoxesAlone) {
    StartDriver("V = 1\nSTX = 0\n");

    // The first stop: the box and the driver's goodbye on "txfile".
    auto first = StartUser();
    first->CloseStdin();
    EXPECT_EQ(first->Wait(10000), 0) << first->Stderr();
    EXPECT_NE(first->Stderr().find("advise loop stopped on txfile"), std::string::npos) << first->Stderr();
    EXPECT_TRUE(driver->WaitForStderr(Box("ZarnUser has disconnected."), 2000));

    // A second PC application is connected back to, but its stop brings
    // the box alone: the driver keeps its side until the partner ends it.
    auto second = StartUser();
    second->CloseStdin();
    EXPECT_EQ(second->Wait(10000), 0) << second->Stderr();
    EXPECT_EQ(Count(second->Stderr(), "advise loop stopped on txfile"), 0u) << second->Stderr();
    EXPECT_TRUE(driver->WaitForStderr(Box("The server has disconnected."), 3000)) << driver->Stderr();
    EXPECT_EQ(Count(driver->Stderr(), Box("ZarnUser has disconnected.")), 2u) << driver->Stderr();

    // Nor does the shutdown say goodbye any more.
    auto third = StartUser();
    EXPECT_EQ(StopDriver(), 0);
    EXPECT_EQ(third->Wait(10000), 6) << third->Stderr();  // the watched server ended
    EXPECT_EQ(Count(third->Stderr(), "advise loop stopped on txfile"), 0u) << third->Stderr();
}

TEST_F(PcApplication, ShutdownSaysGoodbyeBeforeItDisconnects) {
    StartDriver("V = 1\nSTX = 0\n");
    auto user = StartUser();
    EXPECT_EQ(StopDriver(), 0);
    EXPECT_EQ(user->Wait(10000), 6) << user->Stderr();
    std::string err = user->Stderr();
    size_t goodbye = err.find("advise loop stopped on txfile");
    EXPECT_NE(goodbye, std::string::npos) << err;
    EXPECT_GT(err.find("the server zarndrv has disconnected"), goodbye) << err;
    EXPECT_EQ(Count(driver->Stderr(), "has disconnected"), 0u) << driver->Stderr();
}

TEST_F(PcApplication, APartnerThatDiesLeavesTheLineServed) {
    StartDriver("V = 3\nSTX = 1\n");
    auto user = StartUser();
    user->Signal(SIGKILL);
    EXPECT_TRUE(driver->WaitForStderr(Box("The server has disconnected."), 3000)) << driver->Stderr();

    pty->Write(LineFrame("/ABC"));
    EXPECT_EQ(pty->ReadUntilSuffix("\x1F", 3000), LineFrame("/7"));
    pty->Write(LineFrame("3A"));
    EXPECT_TRUE(driver->WaitForStdout("RX: [03]A", 3000)) << driver->Stdout();
    // A new PC application gets the next message.
    auto again = StartUser();
    pty->Write(LineFrame("4B"));
    EXPECT_TRUE(again->WaitForStdout("4<01>B" + Seps(15) + "\n", 3000)) << again->Stdout();
    EXPECT_EQ(StopDriver(), 0);
}

}  // namespace
