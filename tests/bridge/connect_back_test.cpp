// A PC application played by this process with the DDE library, against
// the real driver: a second advise start on "rxfile" that comes in while
// the driver is still connecting back for the first one. The driver
// connects back twice, one after the other, and keeps the newer
// conversation: its goodbye goes there.
#include "bridge_fixture.h"

#include "platform/dde/dde.h"
#include "platform/loop/loop.h"
#include "platform/window/window.h"

#include <cstdlib>
#include <vector>

using namespace platform;

namespace {

struct PcSide {
    uint32_t server = 0, client = 0;
    BridgeTest* test = nullptr;
    int connects = 0;
    std::vector<HCONV> confirmed, advise_starts, advise_stops;
} pc;

HDDEDATA PcServer(uint32_t type, uint32_t, HCONV conv, HSZ, HSZ, HDDEDATA, uint32_t, uint32_t) {
    switch (type) {
    case XTYP_CONNECT:
        // Hold the driver's first connection back while another client
        // starts a second advise loop on "rxfile".
        if (++pc.connects == 1) {
            auto other = pc.test->Peer({"advstart", "zarndrv", "vud", "rxfile"});
            EXPECT_EQ(other->Wait(5000), 0) << other->Stderr();
        }
        return 1;
    case XTYP_CONNECT_CONFIRM: pc.confirmed.push_back(conv); return 0;
    case XTYP_ADVSTART: pc.advise_starts.push_back(conv); return 1;
    case XTYP_ADVSTOP: pc.advise_stops.push_back(conv); return 1;
    default: return 0;
    }
}

HDDEDATA PcClient(uint32_t, uint32_t, HCONV, HSZ, HSZ, HDDEDATA, uint32_t, uint32_t) { return 0; }

using ConnectBack = BridgeTest;

TEST_F(ConnectBack, SecondAdviseStartWhileConnectingKeepsTheNewerConversation) {
    static int argc = 1;
    static char name[] = "test_bridge";
    static char* argv[] = {name, nullptr};
    ASSERT_TRUE(LoopInitWithWindows(argc, argv)) << WindowModuleError();
    setenv("ZARN_DDE_DIR", dde.path().c_str(), 1);
    pc = PcSide{};
    pc.test = this;
    StartDriver("V = 1\nSTX = 0\n");

    ASSERT_EQ(DdeInitialize(&pc.server, PcServer, 0, 0), DMLERR_NO_ERROR);
    ASSERT_EQ(DdeInitialize(&pc.client, PcClient, APPCMD_CLIENTONLY, 0), DMLERR_NO_ERROR);
    HSZ service = DdeCreateStringHandle(pc.server, "zarnuser", 0);
    ASSERT_TRUE(DdeNameService(pc.server, service, 0, DNS_REGISTER));

    HSZ drv = DdeCreateStringHandle(pc.client, "zarndrv", 0);
    HSZ topic = DdeCreateStringHandle(pc.client, "vud", 0);
    HSZ item = DdeCreateStringHandle(pc.client, "rxfile", 0);
    HCONV conv = DdeConnect(pc.client, drv, topic, nullptr);
    ASSERT_NE(conv, 0u);
    ASSERT_TRUE(DdeClientTransaction(nullptr, 0, conv, item, CF_TEXT, XTYP_ADVSTART | XTYPF_ACKREQ, 5000, nullptr));

    ASSERT_TRUE(WaitUntil([] { return pc.advise_starts.size() == 2; }, 15000)) << driver->Stderr();
    ASSERT_EQ(pc.confirmed.size(), 2u);
    // One after the other: each conversation's loop started in the order
    // the conversations were opened.
    EXPECT_EQ(pc.advise_starts, pc.confirmed);

    // Our acknowledgement of the second advise start is still on its way;
    // a stop arriving before it would find the driver inside its advise
    // start, where it cannot run another transaction.
    WaitUntil([] { return false; }, 500);

    // The goodbye ends the loop of the newer conversation.
    EXPECT_TRUE(DdeClientTransaction(nullptr, 0, conv, item, CF_TEXT, XTYP_ADVSTOP, 5000, nullptr));
    EXPECT_EQ(pc.advise_stops, std::vector<HCONV>{pc.confirmed[1]});
    EXPECT_TRUE(driver->WaitForStderr(Box("ZarnUser has disconnected."), 2000));
    EXPECT_EQ(Count(driver->Stderr(), "[Dde Error Messages]"), 0u) << driver->Stderr();

    DdeUninitialize(pc.client);
    DdeUninitialize(pc.server);
    EXPECT_EQ(StopDriver(), 0);
}

}  // namespace
