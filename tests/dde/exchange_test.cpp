// Conversations with other processes: zarn-dde children and raw socket
// peers that go silent, die or send garbage.
#include "dde_fixture.h"

#include <signal.h>
#include <sys/socket.h>

#include <random>

namespace {

HDDEDATA Text(uint32_t inst, const std::string& text) {
    // The terminator is part of the data, as CF_TEXT expects: "idle" is sent as 5 bytes.
    std::string bytes = text + '\0';
    return DdeCreateDataHandle(inst, reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()), 0, 0,
                               CF_TEXT, 0);
}

size_t Count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    // The search resumes one character further on, so overlapping matches count too: "aa" occurs
    // twice in "aaa".
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

// An in-process driver-like server "zarndrv" whose "rxfile" serves
// `message`, watched by a zarn-dde child.
class WatchedServerTest : public DdeTest {
protected:
    void SetUp() override {
        DdeTest::SetUp();
        server = NewServer("zarndrv");
        // Replaces the answer function set by NewServer: any topic is accepted. message is read
        // when the data is asked for, so a test changes what is served by assigning to it.
        server_calls.answer = [this](const CallRecord& c) -> HDDEDATA {
            if (c.type == XTYP_CONNECT) return 1;
            if (c.type == XTYP_ADVSTART) return 1;
            if (c.type == XTYP_ADVREQ || c.type == XTYP_REQUEST) return Text(server, message);
            return 0;
        };
        watcher = std::make_unique<Process>(ZarnDde(), std::vector<std::string>{"watch", "zarndrv", "vud", "rxfile"},
                                            tmp.path());
        // Data posted before the watcher's advise loop exists would not reach it, so the tests
        // start only after this line appears. A failure here skips the test body.
        ASSERT_TRUE(StderrHas(*watcher, "watching zarndrv/vud/rxfile")) << watcher->Stderr();
    }
    // Posts rxfile and waits until the watcher has printed it once more.
    bool WatcherStillServed(const std::string& text) {
        message = text;
        // The text may have been printed before, so the wait below looks for a higher count and
        // not just for its presence.
        size_t before = Count(watcher->Stdout(), text + "\n");
        DdePostAdvise(server, Str(server, "vud"), Str(server, "rxfile"));
        return StdoutHas(*watcher, "", 0) && Until([&] { return Count(watcher->Stdout(), text + "\n") > before; });
    }

    uint32_t server = 0;
    std::string message = "idle";
    std::unique_ptr<Process> watcher;
};

}  // namespace

// The loop's clock, driven by the test for as long as it lives.
struct DrivenClock {
    platform::ManualClock clock;
    DrivenClock() { platform::SetLoopClock(&clock); }
    // The destructor body runs before the member is destroyed, so the loop lets go of the clock
    // while it still exists.
    ~DrivenClock() { platform::SetLoopClock(nullptr); }
};

TEST_F(WatchedServerTest, SilentPartnerTimesOutWhileOtherConversationsAreServed) {
    DrivenClock driven;
    RawServer silent;
    ASSERT_TRUE(silent.Listen(SocketPath("silent")));
    uint32_t client = NewInstance(ClientCallback, APPCMD_CLIENTONLY);
    // Connect blocks this thread until the ACK comes, so the partner's side is queued first and
    // runs inside Connect's own wait.
    platform::LoopPost([&] { silent.AcceptConversation(10000); });
    HCONV conv = Connect(client, "silent", "vud");
    ASSERT_NE(conv, 0u);

    // During the wait: the watcher gets advise data, another client's
    // request is answered, however long they take; only then does the
    // clock reach the transaction's time-out.
    message = "3\x01" "DURING";
    bool watcher_served = false, request_served = false;
    std::unique_ptr<Process> requester;
    // Runs inside the wait of the Transact call below. Its nested waits keep dispatching, so the
    // server in this process can answer both children while the transaction is pending. Moving the
    // clock comes last, so the time-out cannot pass before both were served.
    platform::LoopPost([&] {
        DdePostAdvise(server, Str(server, "vud"), Str(server, "rxfile"));
        requester = std::make_unique<Process>(ZarnDde(), std::vector<std::string>{"request", "zarndrv", "vud", "rxfile"},
                                              tmp.path());
        watcher_served = Until([&] { return watcher->Stdout().find("3<01>DURING\n") != std::string::npos; }, 10000);
        request_served = Until([&] { return !requester->Running(); }, 10000) && requester->Wait(0) == 0 &&
                         requester->Stdout() == "3<01>DURING\n";
        driven.clock.Advance(1500);
    });
    int64_t start = platform::LoopNowMs();
    EXPECT_EQ(Transact(conv, client, "rxfile", XTYP_REQUEST, 1500), 0u);
    EXPECT_EQ(DdeGetLastError(client), DMLERR_DATAACKTIMEOUT);
    // Time moves only through Advance, so the difference is exactly 1500 and not merely close to
    // it.
    EXPECT_EQ(platform::LoopNowMs() - start, 1500);
    EXPECT_TRUE(watcher_served);
    EXPECT_TRUE(request_served);

    // Every transaction type has its own time-out error.
    struct Case {
        const char* item;
        uint32_t type;
        uint32_t error;
    };
    const Case cases[] = {
        {"txfile", XTYP_ADVSTART | XTYPF_ACKREQ, DMLERR_ADVACKTIMEOUT},
        {"txfile", XTYP_ADVSTOP, DMLERR_UNADVACKTIMEOUT},
        {"txfile", XTYP_POKE, DMLERR_POKEACKTIMEOUT},
        {"", XTYP_EXECUTE, DMLERR_EXECACKTIMEOUT},
    };
    for (const Case& c : cases) {
        // Queued so that it runs once Transact is waiting. Advancing before the call would only
        // shift the starting time, and the 200 ms would never pass.
        platform::LoopPost([&] { driven.clock.Advance(200); });
        EXPECT_EQ(Transact(conv, client, c.item, c.type, 200, CF_TEXT, "x"), 0u);
        EXPECT_EQ(DdeGetLastError(client), c.error) << std::hex << c.type;
    }
}

TEST_F(DdeTest, LateReplyIsDroppedAndTheConversationGoesOn) {
    uint32_t client = NewInstance(ClientCallback, APPCMD_CLIENTONLY);  // makes the namespace
    RawServer partner;
    ASSERT_TRUE(partner.Listen(SocketPath("partner")));
    platform::LoopAfter(1, [&] { partner.AcceptConversation(3000); });
    HCONV conv = Connect(client, "partner", "vud");
    ASSERT_NE(conv, 0u);

    dde::Frame first;
    // Reads the request but leaves it unanswered, keeping the frame because the late reply needs
    // its id.
    platform::LoopAfter(1, [&] { partner.conn.ReadFrame(&first, 1000); });
    EXPECT_EQ(Transact(conv, client, "txfile", XTYP_REQUEST, 300), 0u);
    EXPECT_EQ(DdeGetLastError(client), DMLERR_DATAACKTIMEOUT);
    ASSERT_EQ(first.type, dde::kFrameRequest);

    // The late answer arrives, then the next request is answered properly.
    auto reply = [&](const dde::Frame& request, const std::string& data) {
        dde::Frame r;
        r.type = dde::kFrameData;
        // Both requests carry the same item and format, so of the copied fields only the id can
        // tell the late reply from the fresh one.
        r.id = request.id;
        r.format = request.format;
        r.name1 = request.name1;
        r.data = data;
        partner.conn.SendFrame(r);
    };
    // Sent before the second request, so the stale reply is already waiting when the client starts
    // its next wait. The length 5 is the four letters and the terminator.
    reply(first, std::string("late\0", 5));
    platform::LoopAfter(1, [&] {
        dde::Frame second;
        if (partner.conn.ReadFrame(&second, 1000)) reply(second, std::string("fresh\0", 6));
    });
    HDDEDATA data = Transact(conv, client, "txfile", XTYP_REQUEST, 2000);
    ASSERT_NE(data, 0u);
    uint32_t size = 0;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(DdeAccessData(data, &size))), "fresh");
    // A late reply must be dropped quietly, without ending the conversation.
    EXPECT_EQ(client_calls.Count(XTYP_DISCONNECT), 0);

    // The partner going away in the middle of a wait ends it at once: with
    // the clock standing still, not by its time-out.
    DrivenClock driven;
    platform::LoopPost([&] {
        close(partner.conn.fd);
        // Keeps RawPeer's destructor from closing the same number again, which might belong to
        // another descriptor by then.
        partner.conn.fd = -1;
    });
    int64_t start = platform::LoopNowMs();
    EXPECT_EQ(Transact(conv, client, "txfile", XTYP_REQUEST, 5000), 0u);
    EXPECT_EQ(DdeGetLastError(client), DMLERR_SERVER_DIED);
    // The clock has not moved, so the 5000 ms time-out cannot be what ended the wait.
    EXPECT_EQ(platform::LoopNowMs(), start);
    EXPECT_EQ(client_calls.Count(XTYP_DISCONNECT), 1);
}

TEST_F(DdeTest, KilledServerBringsDisconnect) {
    Process victim(ZarnDde(), {"serve", "victim", "rxfile"}, tmp.path());
    ASSERT_TRUE(StderrHas(victim, "serving victim/vud"));
    uint32_t client = NewInstance(ClientCallback, APPCMD_CLIENTONLY);
    HCONV conv = Connect(client, "victim", "vud");
    ASSERT_NE(conv, 0u);
    ASSERT_EQ(Transact(conv, client, "rxfile", XTYP_ADVSTART | XTYPF_ACKREQ), 1u);

    // SIGKILL cannot be caught, so the child has no chance to end the conversation or tidy up. The
    // client can learn of it only from the closed connection.
    victim.Signal(SIGKILL);
    ASSERT_TRUE(Until([] { return client_calls.Count(XTYP_DISCONNECT) == 1; }));
    EXPECT_EQ(client_calls.Last(XTYP_DISCONNECT)->conv, conv);
    EXPECT_EQ(Transact(conv, client, "rxfile", XTYP_REQUEST), 0u);
    EXPECT_EQ(DdeGetLastError(client), DMLERR_NO_CONV_ESTABLISHED);

    // The dead program's socket is taken over by the next one.
    EXPECT_EQ(Connect(client, "victim", "vud"), 0u);
    NewServer("victim");
    EXPECT_NE(Connect(client, "victim", "vud"), 0u);
}

TEST_F(WatchedServerTest, BadFramesDropOnlyTheirOwnConnection) {
    auto open_conversation = [&](RawPeer& raw) {
        dde::Frame f;
        f.type = dde::kFrameConnect;
        f.id = 1;
        f.name1 = "zarndrv";
        f.name2 = "vud";
        dde::Frame ack;
        return raw.Connect(SocketPath("zarndrv")) && raw.SendFrame(f) && raw.ReadFrame(&ack, 2000) &&
               ack.type == dde::kFrameAck;
    };
    dde::Frame request;
    request.type = dde::kFrameRequest;
    request.id = 7;
    request.format = CF_TEXT;
    request.name1 = "rxfile";
    std::string whole;
    dde::EncodeFrame(request, &whole);
    std::string random(64, '\0');
    // The fixed seed makes the same 64 bytes on every run, so a failure can be repeated.
    std::mt19937 gen(1234);
    for (char& c : random) c = char(gen());
    // With the low byte first, the four bytes give 160 + 34304 + 65536 = 100000. The explicit
    // length 4 is needed because the literal holds a zero byte, where a plain conversion would
    // stop.
    std::string oversized = std::string("\xa0\x86\x01\x00", 4) + std::string(100000, 'x');  // 100 000 bytes
    std::string wrong_lengths = whole;
    // One byte changes and the total size stays the same, so the frame arrives complete and only
    // its inner lengths disagree.
    wrong_lengths[13] = 9;

    struct Case {
        const char* what;
        bool connected_first;
        std::string bytes;
        bool end_writing;  // the peer stops sending, as a crashed one would
        const char* reason;
    };
    const Case cases[] = {
        {"100000-byte frame", true, oversized, false, "over the limit"},
        {"truncated frame", true, whole.substr(0, whole.size() - 3), true, "ended inside a frame"},
        {"random bytes", false, random, true, "dropped the connection"},
        {"inner lengths that do not add up", true, wrong_lengths, false, "do not add up"},
        {"request before CONNECT", false, whole, false, "before CONNECT"},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so that a reason reported for an earlier one cannot satisfy the
        // check below.
        trace_lines.clear();
        int disconnects = server_calls.Count(XTYP_DISCONNECT);
        RawPeer raw;
        if (c.connected_first) {
            ASSERT_TRUE(open_conversation(raw)) << c.what;
        } else {
            ASSERT_TRUE(raw.Connect(SocketPath("zarndrv"))) << c.what;
        }
        raw.Send(c.bytes);
        // Only the sending side is shut, so the peer can still see the server close. Without this
        // the truncated frame would merely look unfinished, and the server could go on waiting for
        // the rest.
        if (c.end_writing) shutdown(raw.fd, SHUT_WR);
        EXPECT_TRUE(raw.WaitClosed(3000)) << c.what;
        EXPECT_TRUE(Until([&] { return Traced(c.reason); }, 2000)) << c.what;
        // Without an accepted CONNECT there is no conversation to end, so the count is compared
        // only for the cases that opened one.
        if (c.connected_first) {
            EXPECT_EQ(server_calls.Count(XTYP_DISCONNECT), disconnects + 1) << c.what;
        }
        // Each case posts a text of its own, which shows that the watcher's conversation outlived
        // this particular bad frame.
        EXPECT_TRUE(WatcherStillServed(std::string("after ") + c.what)) << c.what;
    }
    // A well-formed conversation from a raw peer works as before.
    RawPeer good;
    ASSERT_TRUE(open_conversation(good));
    good.SendFrame(request);
    dde::Frame answer;
    ASSERT_TRUE(good.ReadFrame(&answer, 2000));
    EXPECT_EQ(answer.type, dde::kFrameData);
    EXPECT_EQ(answer.id, 7u);
}
