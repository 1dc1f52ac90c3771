// The library's calls within one process: handles, errors, registration,
// conversations and transactions, with real sockets in a fresh namespace.
#include "dde_fixture.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <strings.h>

namespace {

// The terminating NUL is part of the data, so a handle made from "payload" holds 8 bytes. Tests
// that compare sizes or contents have to count it.
HDDEDATA TextData(uint32_t inst, const std::string& text) {
    std::string bytes = text + '\0';
    return DdeCreateDataHandle(inst, reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()), 0, 0,
                               CF_TEXT, 0);
}

// Names are compared without regard to case, since the tests register, connect and ask with
// different spellings of the same name.
bool Is(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

}  // namespace

TEST_F(DdeTest, StringHandlesIgnoreCase) {
    uint32_t inst = NewInstance(ClientCallback, APPCMD_CLIENTONLY);
    HSZ upper = Str(inst, "ZARNDRV");
    HSZ lower = Str(inst, "zarndrv");
    EXPECT_NE(upper, 0u);
    EXPECT_EQ(upper, lower);
    EXPECT_EQ(DdeCmpStringHandles(upper, Str(inst, "ZarnDrv")), 0);
    EXPECT_NE(DdeCmpStringHandles(upper, Str(inst, "vud")), 0);

    char buf[4];
    // The return value is the full length, 7, even though the four-byte buffer has room for three
    // characters and the NUL. A caller can therefore see that the text was cut. With a null
    // buffer, as below, the call just measures.
    EXPECT_EQ(DdeQueryString(inst, upper, buf, sizeof buf, 0), 7u);
    EXPECT_STREQ(buf, "ZAR");
    EXPECT_EQ(DdeQueryString(inst, upper, nullptr, 0, 0), 7u);

    // Each create is matched by a free; the handle ends with the last one.
    HSZ once = Str(inst, "txfile");
    EXPECT_EQ(DdeFreeStringHandle(inst, once), 1);
    EXPECT_EQ(DdeQueryString(inst, once, buf, sizeof buf, 0), 0u);
    // The single create was already undone by the free above, so the handle is no longer known and
    // a second free fails with an error.
    EXPECT_EQ(DdeFreeStringHandle(inst, once), 0);
    EXPECT_EQ(DdeGetLastError(inst), DMLERR_INVALIDPARAMETER);

    // An empty string gets no handle, and callers pass that 0 on as "no item". 256 characters is
    // too long and leaves an error behind.
    EXPECT_EQ(Str(inst, ""), 0u);
    EXPECT_EQ(Str(inst, std::string(256, 'a')), 0u);
    EXPECT_EQ(DdeGetLastError(inst), DMLERR_INVALIDPARAMETER);
}

TEST_F(DdeTest, LastErrorIsClearedByReading) {
    // A number that is not an instance has no error slot of its own, so the answer says the
    // library is not initialized.
    EXPECT_EQ(DdeGetLastError(0xDEAD), DMLERR_DLL_NOT_INITIALIZED);
    uint32_t inst = NewInstance(ClientCallback, APPCMD_CLIENTONLY);
    EXPECT_EQ(Connect(inst, "nobody", "vud"), 0u);
    EXPECT_EQ(DdeGetLastError(inst), DMLERR_NO_CONV_ESTABLISHED);
    // The first read handed over the error and reset it, so the same failure is not reported
    // twice.
    EXPECT_EQ(DdeGetLastError(inst), DMLERR_NO_ERROR);
}

TEST_F(DdeTest, AdviseLoopCarriesDataAndAcknowledgement) {
    uint32_t server = NewServer("Zarndrv");
    uint32_t client = NewInstance(ClientCallback, APPCMD_CLIENTONLY);
    // The literal is split before ABC because A, B and C are hex digits: unsplit, the compiler
    // would take them as part of the \x01 escape.
    std::string message = "5\x01Y.\x01" "ABC";
    // For XTYP_CONNECT s1 is the topic and s2 the service, while for item transactions s2 is the
    // item. The type must be looked at before s2 is interpreted. The bool results become 1 for
    // accept and 0 for refuse.
    server_calls.answer = [&](const CallRecord& c) -> HDDEDATA {
        if (c.type == XTYP_CONNECT) return Is(c.s1, "vud") && Is(c.s2, "zarndrv");
        if (c.type == XTYP_ADVSTART) return c.format == CF_TEXT && Is(c.s2, "rxfile");
        if (c.type == XTYP_ADVREQ) return TextData(server, message);
        return 0;
    };
    client_calls.answer = [](const CallRecord& c) -> HDDEDATA { return c.type == XTYP_ADVDATA ? DDE_FACK : 0; };

    HCONV conv = Connect(client, "ZARNDRV", "VUD");
    ASSERT_NE(conv, 0u);
    ASSERT_EQ(server_calls.Count(XTYP_CONNECT), 1);
    EXPECT_TRUE(Is(server_calls.Last(XTYP_CONNECT)->s2, "zarndrv"));
    EXPECT_EQ(server_calls.Count(XTYP_CONNECT_CONFIRM), 1);
    // XTYPF_ACKREQ makes the server keep track of data the client has not answered yet, which
    // DdeAdviseUnanswered reports below. The item's case differs from what the server compares
    // with.
    EXPECT_EQ(Transact(conv, client, "RXFILE", XTYP_ADVSTART | XTYPF_ACKREQ), 1u);
    ASSERT_EQ(server_calls.Count(XTYP_ADVSTART), 1);

    HSZ topic = Str(server, "vud"), item = Str(server, "rxfile");
    EXPECT_EQ(DdePostAdvise(server, topic, item), 1);
    // Checked without waiting: the data is asked for inside DdePostAdvise. The client's callback
    // has not run by then, so one item is still unanswered on the next line, and it takes Until to
    // see the data arrive.
    EXPECT_EQ(server_calls.Count(XTYP_ADVREQ), 1);
    EXPECT_EQ(DdeAdviseUnanswered(server, topic, item), 1u);
    ASSERT_TRUE(Until([] { return client_calls.Count(XTYP_ADVDATA) == 1; }));
    const CallRecord* got = client_calls.Last(XTYP_ADVDATA);
    // The NUL added by TextData travels with the message, so nine bytes arrive for the eight in
    // message.
    EXPECT_EQ(got->data, message + '\0');
    EXPECT_TRUE(Is(got->s2, "rxfile"));
    EXPECT_EQ(got->conv, conv);
    EXPECT_TRUE(Until([&] { return DdeAdviseUnanswered(server, topic, item) == 0; }));

    // A refusal is an answer too.
    client_calls.answer = nullptr;
    // This is the second post, which brings XTYP_ADVREQ to 2. The count at the end of the test
    // must stay there.
    DdePostAdvise(server, topic, item);
    EXPECT_TRUE(Until([&] { return DdeAdviseUnanswered(server, topic, item) == 0; }));
    EXPECT_EQ(client_calls.Count(XTYP_ADVDATA), 2);

    // After ADVSTOP nothing more is asked for.
    EXPECT_EQ(Transact(conv, client, "rxfile", XTYP_ADVSTOP), 1u);
    EXPECT_EQ(server_calls.Count(XTYP_ADVSTOP), 1);
    DdePostAdvise(server, topic, item);
    EXPECT_EQ(server_calls.Count(XTYP_ADVREQ), 2);
}

TEST_F(DdeTest, PostAdviseAsksOncePerLoopOnTheItem) {
    uint32_t server = NewServer("zarndrv");
    server_calls.answer = [&](const CallRecord& c) -> HDDEDATA {
        if (c.type == XTYP_CONNECT) return 1;
        if (c.type == XTYP_ADVSTART) return 1;
        // Sends the item name back as its data, in the spelling the callback was given.
        if (c.type == XTYP_ADVREQ) return TextData(server, c.s2);
        return 0;
    };
    client_calls.answer = [](const CallRecord&) -> HDDEDATA { return DDE_FACK; };
    uint32_t client = NewInstance(ClientCallback, APPCMD_CLIENTONLY);
    HCONV a = Connect(client, "zarndrv", "vud");
    HCONV b = Connect(client, "zarndrv", "vud");
    HCONV other_topic = Connect(client, "zarndrv", "system");
    // The two conversations on vud and the one on system are separate, although client and service
    // are the same. Loops belong to a conversation, so the same item can be advised on several of
    // them.
    ASSERT_TRUE(a && b && other_topic);
    ASSERT_EQ(Transact(a, client, "rxfile", XTYP_ADVSTART | XTYPF_ACKREQ), 1u);
    ASSERT_EQ(Transact(b, client, "rxfile", XTYP_ADVSTART), 1u);
    ASSERT_EQ(Transact(b, client, "debug", XTYP_ADVSTART), 1u);
    ASSERT_EQ(Transact(other_topic, client, "rxfile", XTYP_ADVSTART), 1u);

    struct Case {
        const char* item;
        int asked;
    };
    // On vud, rxfile has a loop on a and one on b, with the case ignored. debug has one on b, and
    // txfile has none. The rxfile loop under the system topic must not be counted.
    const Case cases[] = {{"rxfile", 2}, {"RXFILE", 2}, {"debug", 1}, {"txfile", 0}};
    HSZ vud = Str(server, "vud");
    for (const Case& c : cases) {
        // Calls accumulate over the rows, so each row measures its own difference.
        int before = server_calls.Count(XTYP_ADVREQ);
        // The post succeeds even for txfile, which nobody is listening to.
        EXPECT_EQ(DdePostAdvise(server, vud, Str(server, c.item)), 1);
        EXPECT_EQ(server_calls.Count(XTYP_ADVREQ) - before, c.asked) << c.item;
    }
    // The sum of the table, 2 + 2 + 1 + 0. Loops started without XTYPF_ACKREQ deliver their data
    // just like the one with it.
    EXPECT_TRUE(Until([] { return client_calls.Count(XTYP_ADVDATA) == 5; }));
}

TEST_F(DdeTest, TransactionsAnswerOrFailWithTheirErrors) {
    uint32_t server = NewServer("zarndrv", CBF_FAIL_POKES | CBF_FAIL_EXECUTES);
    server_calls.answer = [&](const CallRecord& c) -> HDDEDATA {
        // Connect has to be answered before the item filter, because its s2 holds the service name
        // and would be turned away as a wrong item.
        if (c.type == XTYP_CONNECT) return 1;
        if (c.format != CF_TEXT || !Is(c.s2, "rxfile")) return 0;
        if (c.type == XTYP_REQUEST) return TextData(server, "payload");
        if (c.type == XTYP_ADVSTART) return 1;
        return 0;
    };
    uint32_t client = NewInstance(ClientCallback, APPCMD_CLIENTONLY);
    HCONV conv = Connect(client, "zarndrv", "vud");
    ASSERT_NE(conv, 0u);

    HDDEDATA data = Transact(conv, client, "rxfile", XTYP_REQUEST);
    ASSERT_NE(data, 0u);
    uint8_t buf[5];
    // A null buffer asks for the size: seven letters and the NUL.
    EXPECT_EQ(DdeGetData(data, nullptr, 0, 0), 8u);
    EXPECT_EQ(DdeGetData(data, buf, sizeof buf, 0), 5u);  // bounded by the maximum
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "paylo");
    // From offset 6 two bytes remain, the 'd' and the NUL, so fewer are copied than the buffer
    // could take.
    EXPECT_EQ(DdeGetData(data, buf, sizeof buf, 6), 2u);
    DdeFreeDataHandle(data);

    struct Case {
        const char* what;
        std::string item;
        uint32_t type;
        uint32_t format;
        uint32_t error;
    };
    // The first five rows are well formed but turned down on the server's side, by the callback or
    // by its CBF_FAIL flags. The last three have unusable arguments and get a different error. An
    // empty item is fine for execute, but not for a request.
    const Case cases[] = {
        {"request in another format", "rxfile", XTYP_REQUEST, 2, DMLERR_NOTPROCESSED},
        {"request for another item", "txfile", XTYP_REQUEST, CF_TEXT, DMLERR_NOTPROCESSED},
        {"advise start refused", "debug", XTYP_ADVSTART | XTYPF_ACKREQ, CF_TEXT, DMLERR_NOTPROCESSED},
        {"poke refused without callback", "rxfile", XTYP_POKE, CF_TEXT, DMLERR_NOTPROCESSED},
        {"execute refused without callback", "", XTYP_EXECUTE, CF_TEXT, DMLERR_NOTPROCESSED},
        {"unknown type", "rxfile", 0x1234, CF_TEXT, DMLERR_INVALIDPARAMETER},
        {"format 0", "rxfile", XTYP_REQUEST, 0, DMLERR_INVALIDPARAMETER},
        {"no item", "", XTYP_REQUEST, CF_TEXT, DMLERR_INVALIDPARAMETER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Transact(conv, client, c.item, c.type, 2000, c.format, "x"), 0u) << c.what;
        // Reading the error also clears it, so one row's failure cannot be mistaken for the next
        // one's.
        EXPECT_EQ(DdeGetLastError(client), c.error) << c.what;
    }
    // The CBF_FAIL flags answer pokes and executes before the callback is asked, so neither kind
    // was recorded.
    EXPECT_EQ(server_calls.Count(XTYP_POKE) + server_calls.Count(XTYP_EXECUTE), 0);

    // ADVSTOP is acknowledged and reaches the callback even without a loop.
    EXPECT_EQ(Transact(conv, client, "rxfile", XTYP_ADVSTOP), 1u);
    EXPECT_EQ(server_calls.Count(XTYP_ADVSTOP), 1);
}

TEST_F(DdeTest, PokeAndExecuteReachTheCallbackWhenAllowed) {
    uint32_t server = NewServer("svc");
    server_calls.answer = [](const CallRecord& c) -> HDDEDATA {
        if (c.type == XTYP_CONNECT) return 1;
        // The data is compared with its NUL, so the length of 3 matters. A plain "go" would have
        // two bytes and never match.
        if (c.type == XTYP_POKE || c.type == XTYP_EXECUTE) return c.data == std::string("go\0", 3) ? DDE_FACK : 0;
        return 0;
    };
    (void)server;
    uint32_t client = NewInstance(ClientCallback, APPCMD_CLIENTONLY);
    HCONV conv = Connect(client, "svc", "vud");
    EXPECT_EQ(Transact(conv, client, "item", XTYP_POKE, 2000, CF_TEXT, std::string("go\0", 3)), 1u);
    EXPECT_EQ(Transact(conv, client, "", XTYP_EXECUTE, 2000, CF_TEXT, std::string("go\0", 3)), 1u);
    EXPECT_EQ(Transact(conv, client, "item", XTYP_POKE, 2000, CF_TEXT, std::string("stop\0", 5)), 0u);
    EXPECT_EQ(DdeGetLastError(client), DMLERR_NOTPROCESSED);
    // The refused poke counts too: unlike with CBF_FAIL_POKES, the callback saw it and made the
    // decision itself.
    ASSERT_EQ(server_calls.Count(XTYP_POKE), 2);
    EXPECT_EQ(server_calls.Last(XTYP_POKE)->s2, "item");
}

TEST_F(DdeTest, ConnectionsAreRefusedBySideAndTopic) {
    uint32_t server = NewServer("zarndrv");
    uint32_t client = NewInstance(ClientCallback, APPCMD_CLIENTONLY);
    EXPECT_EQ(Connect(client, "zarndrv", "system"), 0u);  // the callback refuses the topic
    EXPECT_EQ(DdeGetLastError(client), DMLERR_NO_CONV_ESTABLISHED);
    EXPECT_EQ(Connect(client, "nosuch", "vud"), 0u);
    EXPECT_EQ(DdeGetLastError(client), DMLERR_NO_CONV_ESTABLISHED);

    // This instance may register a name, but its flag turns connections away without asking the
    // callback. The count of XTYP_CONNECT must therefore not move.
    uint32_t refusing = NewInstance(ServerCallback, CBF_FAIL_CONNECTIONS);
    ASSERT_NE(DdeNameService(refusing, Str(refusing, "closed"), 0, DNS_REGISTER), 0u);
    int asked = server_calls.Count(XTYP_CONNECT);
    EXPECT_EQ(Connect(client, "closed", "vud"), 0u);
    EXPECT_EQ(server_calls.Count(XTYP_CONNECT), asked);

    // An instance set up with APPCMD_CLIENTONLY may not offer a service, which is a usage error
    // rather than a bad parameter.
    EXPECT_EQ(DdeNameService(client, Str(client, "mine"), 0, DNS_REGISTER), 0u);
    EXPECT_EQ(DdeGetLastError(client), DMLERR_DLL_USAGE);

    // Unregistered: nobody can connect any more, the socket is gone.
    EXPECT_NE(DdeNameService(server, Str(server, "zarndrv"), 0, DNS_UNREGISTER), 0u);
    EXPECT_EQ(Connect(client, "zarndrv", "vud"), 0u);
    struct stat st {};
    // lstat looks at the name itself, so it fails once the entry is gone from the directory.
    EXPECT_NE(lstat(SocketPath("zarndrv").c_str(), &st), 0);
}

TEST_F(DdeTest, RegistrationReplacesStaleSocketsOnly) {
    uint32_t first = NewServer("zarnuser");
    (void)first;
    uint32_t second = NewInstance(ServerCallback, 0);
    // The spelling differs from the registered "zarnuser", but both stand for the same name, and a
    // server still listening there must not be replaced.
    EXPECT_EQ(DdeNameService(second, Str(second, "ZARNUSER"), 0, DNS_REGISTER), 0u);  // live: refused
    EXPECT_EQ(DdeGetLastError(second), DMLERR_NOTPROCESSED);

    // A socket left behind by a program that died.
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", SocketPath("stale").c_str());
        // bind creates the socket file and close does not remove it. What remains is a name with
        // nobody listening, as after a crash.
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        close(fd);
    }
    EXPECT_NE(DdeNameService(second, Str(second, "stale"), 0, DNS_REGISTER), 0u);
    uint32_t client = NewInstance(ClientCallback, APPCMD_CLIENTONLY);
    // Connecting shows that the name now leads to a live listener, not just that registration
    // reported success.
    EXPECT_NE(Connect(client, "stale", "vud"), 0u);

    // Something that is not a socket is left alone.
    WriteFileBytes(SocketPath("notes"), "keep me");
    EXPECT_EQ(DdeNameService(second, Str(second, "notes"), 0, DNS_REGISTER), 0u);
    EXPECT_EQ(ReadFileBytes(SocketPath("notes")), "keep me");

    // A service name becomes a file name in the namespace directory, so a leading dot and a slash
    // are refused. The length limit is 64: 65 fails here and 64 passes below.
    for (const std::string& bad : {std::string(".hidden"), std::string("a/b"), std::string(65, 'x')}) {
        EXPECT_EQ(DdeNameService(second, Str(second, bad), 0, DNS_REGISTER), 0u) << bad;
        EXPECT_EQ(DdeGetLastError(second), DMLERR_INVALIDPARAMETER) << bad;
    }
    EXPECT_NE(DdeNameService(second, Str(second, std::string(64, 'x')), 0, DNS_REGISTER), 0u);
}

TEST_F(DdeTest, DisconnectReachesOnlyThePartner) {
    NewServer("zarndrv");
    uint32_t client = NewInstance(ClientCallback, APPCMD_CLIENTONLY);
    HCONV conv = Connect(client, "zarndrv", "vud");
    ASSERT_NE(conv, 0u);
    EXPECT_EQ(DdeDisconnect(conv), 1);
    EXPECT_TRUE(Until([] { return server_calls.Count(XTYP_DISCONNECT) == 1; }));
    // The side that ends a conversation gets no XTYP_DISCONNECT for it, so a callback must not
    // count on one for its own cleanup.
    EXPECT_EQ(client_calls.Count(XTYP_DISCONNECT), 0);
    // The handle is dead as soon as DdeDisconnect returns, and using it reports that there is no
    // conversation.
    EXPECT_EQ(Transact(conv, client, "rxfile", XTYP_REQUEST), 0u);
    EXPECT_EQ(DdeGetLastError(client), DMLERR_NO_CONV_ESTABLISHED);

    // The server ending its side: the client hears of it.
    HCONV again = Connect(client, "zarndrv", "vud");
    ASSERT_NE(again, 0u);
    // The server has its own handle for the conversation, which it learns in XTYP_CONNECT_CONFIRM.
    // Last picks the second conversation, as the first is already over.
    HCONV server_side = server_calls.Last(XTYP_CONNECT_CONFIRM)->conv;
    EXPECT_EQ(DdeDisconnect(server_side), 1);
    EXPECT_TRUE(Until([] { return client_calls.Count(XTYP_DISCONNECT) == 1; }));
    EXPECT_EQ(client_calls.Last(XTYP_DISCONNECT)->conv, again);
    // Still the 1 from the first conversation: the server ended this one itself and hears nothing.
    EXPECT_EQ(server_calls.Count(XTYP_DISCONNECT), 1);

    // Ending the instance ends its conversations too.
    HCONV third = Connect(client, "zarndrv", "vud");
    ASSERT_NE(third, 0u);
    DdeUninitialize(client);
    // The second notice comes from the third conversation, which the client never disconnected
    // explicitly.
    EXPECT_TRUE(Until([] { return server_calls.Count(XTYP_DISCONNECT) == 2; }));
}

TEST_F(DdeTest, SecondTransactionOfAnInstanceWhileOneWaitsIsRefused) {
    uint32_t server = NewServer("slow");
    uint32_t client = NewInstance(ClientCallback, APPCMD_CLIENTONLY);
    HCONV conv = 0;
    // Starts at 1 so that 0 can come only from the nested transaction having run and failed. The
    // callback waits for exactly that change.
    HDDEDATA nested = 1;
    uint32_t nested_error = 0;
    server_calls.answer = [&](const CallRecord& c) -> HDDEDATA {
        if (c.type == XTYP_CONNECT) return 1;
        if (c.type == XTYP_REQUEST) {
            // While the client waits for this answer, it tries another one.
            platform::LoopAfter(10, [&] {
                nested = Transact(conv, client, "b", XTYP_REQUEST);
                nested_error = DdeGetLastError(client);
            });
            Until([&] { return nested == 0; }, 1000);
            return TextData(server, "late but fine");
        }
        return 0;
    };
    // conv is assigned after the callback was installed. The lambda holds it by reference, so the
    // nested call sees the real handle.
    conv = Connect(client, "slow", "vud");
    ASSERT_NE(conv, 0u);
    // The outer transaction must still get its data: refusing the nested one may not disturb the
    // one in progress.
    HDDEDATA first = Transact(conv, client, "a", XTYP_REQUEST);
    EXPECT_NE(first, 0u);
    EXPECT_EQ(nested, 0u);
    EXPECT_EQ(nested_error, DMLERR_REENTRANCY);
}

TEST_F(DdeTest, NamespaceMustBePrivate) {
    struct Case {
        mode_t mode;
        bool usable;
    };
    // Any permission bit for group or others makes the directory unusable, even a lone search bit
    // as in 0701 and 0710.
    const Case cases[] = {{0700, true}, {0750, false}, {0705, false}, {0770, false}, {0701, false}, {0710, false}};
    for (const Case& c : cases) {
        std::string dir = tmp.file("ns" + std::to_string(c.mode));
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        // mkdir applies the umask to its mode, so chmod sets the exact bits under test.
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        setenv("ZARN_DDE_DIR", dir.c_str(), 1);
        uint32_t inst = 0;
        EXPECT_EQ(DdeInitialize(&inst, ClientCallback, 0, 0) == DMLERR_NO_ERROR, c.usable) << std::oct << c.mode;
        // Only the 0700 row yields an instance. It joins the fixture's list, while the refused
        // rows leave inst at 0.
        if (inst) instances.push_back(inst);
        char why[512];
        // Asks for just the explanation, without the path. The wording is checked because it tells
        // the user what to change.
        DdeCheckNamespace(nullptr, 0, why, sizeof why);
        if (!c.usable) {
            EXPECT_NE(strstr(why, "open to group or others"), nullptr) << why;
        }
    }

    // A symbolic link in its place is not followed.
    std::string real = tmp.file("real");
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    // The target is private and owned by the same user, so the link itself is the one thing left
    // to refuse.
    ASSERT_EQ(symlink(real.c_str(), tmp.file("link").c_str()), 0);
    setenv("ZARN_DDE_DIR", tmp.file("link").c_str(), 1);
    uint32_t inst = 0;
    EXPECT_EQ(DdeInitialize(&inst, ClientCallback, 0, 0), DMLERR_SYS_ERROR);

    // Someone else's directory is refused (needs the right to give it away).
    if (geteuid() == 0) {
        std::string foreign = tmp.file("foreign");
        ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
        // chown to another user needs root, so this part is skipped in an ordinary run. The mode
        // stays 0700, which leaves the owner as the reason for refusal.
        ASSERT_EQ(chown(foreign.c_str(), 4321, 4321), 0);
        setenv("ZARN_DDE_DIR", foreign.c_str(), 1);
        EXPECT_EQ(DdeInitialize(&inst, ClientCallback, 0, 0), DMLERR_SYS_ERROR);
        char why[512];
        DdeCheckNamespace(nullptr, 0, why, sizeof why);
        EXPECT_NE(strstr(why, "belongs to uid 4321"), nullptr) << why;
    }

    // A missing one is made private; without ZARN_DDE_DIR the runtime directory is used.
    unsetenv("ZARN_DDE_DIR");
    setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
    char path[512];
    // The fixture's temporary directory plays the runtime directory here. The check itself creates
    // zarn-dde inside it, and the stat below confirms that it did so with mode 0700.
    EXPECT_EQ(DdeCheckNamespace(path, sizeof path, nullptr, 0), DMLERR_NO_ERROR);
    EXPECT_EQ(std::string(path), tmp.file("zarn-dde"));
    struct stat st {};
    ASSERT_EQ(stat(path, &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(DdeTest, LongNamespacePathStillCarriesConversations) {
    std::string dir = tmp.path();
    // A Unix socket address holds about a hundred characters of path, so 150 cannot fit in one
    // directly. Each round adds 18: a start of 20 ends at 164 after eight rounds. The directories
    // are made with 0700, or the namespace check would refuse the last one.
    while (dir.size() < 150) {
        dir += "/deeper-and-deeper";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    }
    setenv("ZARN_DDE_DIR", dir.c_str(), 1);
    NewServer("zarndrv");
    uint32_t client = NewInstance(ClientCallback, APPCMD_CLIENTONLY);
    EXPECT_NE(Connect(client, "zarndrv", "vud"), 0u);
    struct stat st {};
    // The socket must appear under its full name in the deep directory, not in some shorter place.
    EXPECT_EQ(lstat((dir + "/zarndrv").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

namespace {
// Reports an owner that differs from the current user for whatever connection it is asked about,
// so one process can play two users without extra rights. Returning true says the lookup itself
// worked.
bool ForeignUid(int, uint32_t* uid) {
    *uid = geteuid() + 1000;
    return true;
}
}  // namespace

TEST_F(DdeTest, PeersOfAnotherUserAreRefused) {
    NewServer("zarndrv");
    uint32_t client = NewInstance(ClientCallback, APPCMD_CLIENTONLY);
    // Takes no instance, so it applies to the server's check of its client and to the client's
    // check of its server alike.
    DdeSetPeerUidSource(ForeignUid);

    // Server side: the connection is closed before anything is read.
    RawPeer raw;
    // Connecting still succeeds at the socket level. The refusal shows afterwards, when the server
    // closes the connection.
    ASSERT_TRUE(raw.Connect(SocketPath("zarndrv")));
    dde::Frame connect;
    connect.type = dde::kFrameConnect;
    connect.id = 1;
    connect.name1 = "zarndrv";
    connect.name2 = "vud";
    // A well-formed connect for a registered service and an accepted topic, so the foreign uid is
    // the only reason left for turning it away. The callback must not even hear of it.
    raw.SendFrame(connect);
    EXPECT_TRUE(raw.WaitClosed(3000));
    EXPECT_EQ(server_calls.Count(XTYP_CONNECT), 0);

    // Client side: a server of another user is not talked to.
    EXPECT_EQ(Connect(client, "zarndrv", "vud"), 0u);
    EXPECT_EQ(DdeGetLastError(client), DMLERR_NO_CONV_ESTABLISHED);

    // Null brings back the normal lookup. The connection after it shows that the uid alone caused
    // the refusals, and later tests in this process need the normal lookup too.
    DdeSetPeerUidSource(nullptr);
    EXPECT_NE(Connect(client, "zarndrv", "vud"), 0u);
}
