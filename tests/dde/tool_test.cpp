// zarn-dde between real processes, and what it tells a user or a script.
#include "dde_fixture.h"

#include <sys/stat.h>

#include <sstream>

namespace {

// A line of text holding every one of the parts.
bool HasLine(const std::string& text, std::initializer_list<const char*> parts) {
    // The parts may stand in any order but must share one line, so "send ACK" for one item cannot
    // pair with the name of another. A last line without a newline is looked at too.
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        bool all = true;
        for (const char* p : parts) all = all && line.find(p) != std::string::npos;
        if (all) return true;
    }
    return false;
}

}  // namespace

TEST_F(DdeTest, TwoToolsExchangeAdviseDataBothWaysWithAcknowledgement) {
    // "beta" plays the driver: it serves rxfile and connects back to
    // whoever watches it; "alpha" plays the PC application.
    Process beta(ZarnDde(), {"serve", "beta", "rxfile", "--connect-back", "alpha/txfile", "--trace"}, tmp.path());
    // The server has to be up before alpha starts, because alpha connects to it by name.
    ASSERT_TRUE(StderrHas(beta, "serving beta/vud, item rxfile")) << beta.Stderr();
    Process alpha(ZarnDde(), {"user", "--service", "alpha", "--server", "beta", "--trace"}, tmp.path());
    ASSERT_TRUE(StderrHas(alpha, "watching beta/vud/rxfile")) << alpha.Stderr();
    // Both directions must be watched before anything is typed, or the first text could be posted
    // with nobody listening.
    ASSERT_TRUE(StderrHas(beta, "connected back to alpha/vud, watching txfile")) << beta.Stderr();

    beta.WriteStdin("3<01>HELLO<01><01>\n");
    EXPECT_TRUE(StdoutHas(alpha, "3<01>HELLO<01><01>\n")) << alpha.Stdout();
    // The acknowledgement travels back after the data and is traced by the other process, so it
    // gets a wait of its own.
    EXPECT_TRUE(Until([&] { return HasLine(beta.Stderr(), {"recv ACK", "name=rxfile"}); })) << beta.Stderr();
    EXPECT_TRUE(Until([&] { return HasLine(alpha.Stderr(), {"send ACK", "name=rxfile"}); }));

    alpha.WriteStdin("3WORLD<27>\n");
    EXPECT_TRUE(StdoutHas(beta, "3WORLD<27>\n")) << beta.Stdout();
    EXPECT_TRUE(Until([&] { return HasLine(alpha.Stderr(), {"recv ACK", "name=txfile"}); })) << alpha.Stderr();
    EXPECT_TRUE(Until([&] { return HasLine(beta.Stderr(), {"send ACK", "name=txfile"}); }));

    // The PC application leaves: its advise loop ends first, then it goes.
    alpha.CloseStdin();
    EXPECT_TRUE(StderrHas(beta, "advise loop stopped on rxfile")) << beta.Stderr();
    EXPECT_TRUE(Until([&] { return !alpha.Running(); }));
    EXPECT_EQ(alpha.Wait(0), 0) << alpha.Stderr();
    // The server must outlive its partner and leave only when its own input ends.
    EXPECT_TRUE(beta.Running());
    beta.CloseStdin();
    EXPECT_TRUE(Until([&] { return !beta.Running(); }));
    EXPECT_EQ(beta.Wait(0), 0);
}

TEST_F(DdeTest, RefusedAdviseDataIsReportedToTheSender) {
    Process server(ZarnDde(), {"serve", "beta", "rxfile"}, tmp.path());
    ASSERT_TRUE(StderrHas(server, "serving beta/vud"));
    Process watcher(ZarnDde(), {"watch", "beta", "vud", "rxfile", "--no-ack"}, tmp.path());
    ASSERT_TRUE(StderrHas(watcher, "watching beta/vud/rxfile"));
    server.WriteStdin("1X\n");
    EXPECT_TRUE(StdoutHas(watcher, "1X\n"));
    // The watcher prints the data and still answers with a refusal, so the sender must report it
    // even though the text arrived.
    EXPECT_TRUE(StderrHas(server, "advise data on rxfile refused by the partner")) << server.Stderr();
}

TEST_F(DdeTest, ToolGivesClearErrorsAndExitCodes) {
    uint32_t inst = NewServer("zarndrv");  // also makes the namespace
    // Replaces the answer from NewServer. Whatever falls through to 0 is a refusal, which the
    // cases for format 2 and for advstart rely on.
    server_calls.answer = [&](const CallRecord& c) -> HDDEDATA {
        if (c.type == XTYP_CONNECT) return c.s1 == "vud";
        if (c.type == XTYP_REQUEST && c.s2 == "rxfile" && c.format == CF_TEXT) {
            // The literal is split because A is a hex digit and would otherwise be read as part of
            // the \x01 escape. It holds 7 bytes, and the 8 passed below adds the terminator from
            // c_str.
            std::string text("7\x01" "A<B\x7f\xe8", 7);
            return DdeCreateDataHandle(inst, reinterpret_cast<const uint8_t*>(text.c_str()), 8, 0, 0, CF_TEXT, 0);
        }
        return 0;
    };
    std::string bad_ns = tmp.file("open");
    ASSERT_EQ(mkdir(bad_ns.c_str(), 0755), 0);
    // mkdir is subject to the umask: with 077 it would leave 0700, which is not open to others.
    // chmod sets 0755 whatever the umask is.
    ASSERT_EQ(chmod(bad_ns.c_str(), 0755), 0);

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int code;
        const char* out;
        const char* err;
    };
    // The exit codes tell a script what went wrong: 1 for bad usage, 2 for the namespace, 3 for no
    // conversation, 4 for a refusal, 7 for a name in use. In the escaped output '<' itself becomes
    // <60>, since it opens an escape, and the bytes 0x7f and 0xe8 become <127> and <232>.
    const Case cases[] = {
        {"help", {"--help"}, {}, 0, "Usage: zarn-dde", ""},
        {"no command", {}, {}, 1, "", "no command given"},
        {"unknown option", {"--bogus", "request"}, {}, 1, "", "unknown option --bogus"},
        {"missing arguments", {"request", "zarndrv"}, {}, 1, "", "wrong number of arguments"},
        {"bad number", {"--timeout", "soon", "connect", "zarndrv", "vud"}, {}, 1, "", "not a valid number"},
        {"open namespace", {"connect", "zarndrv", "vud"}, {"ZARN_DDE_DIR=" + bad_ns}, 2, "", "open to group or others"},
        {"missing service", {"connect", "zarnuser", "vud"}, {}, 3, "", "service zarnuser is not running"},
        {"connect", {"connect", "zarndrv", "vud"}, {}, 0, "", ""},
        {"refused topic", {"connect", "zarndrv", "system"}, {}, 3, "", "did not open a conversation on topic system"},
        {"request with control bytes", {"request", "zarndrv", "vud", "rxfile"}, {}, 0, "7<01>A<60>B<127><232>\n", ""},
        {"raw request", {"--raw", "request", "zarndrv", "vud", "rxfile"}, {}, 0, "7\x01" "A<B\x7f\xe8\n", ""},
        {"request in another format", {"--format", "2", "request", "zarndrv", "vud", "rxfile"}, {}, 4, "",
         "refused by the partner"},
        {"advise refused", {"advstart", "zarndrv", "vud", "rxfile"}, {}, 4, "", "refused"},
        {"name taken", {"serve", "zarndrv"}, {}, 7, "", "another running program serves it"},
    };
    for (const Case& c : cases) {
        Process p(ZarnDde(), c.args, tmp.path(), c.env);
        // The server these children talk to lives in this process, so the loop must keep
        // dispatching until the child ends; a plain blocking wait would leave its requests
        // unanswered.
        ASSERT_TRUE(Until([&] { return !p.Running(); }, 10000)) << c.what;
        EXPECT_EQ(p.Wait(0), c.code) << c.what << ": " << p.Stderr();
        // An empty expected text is found at position 0, so in those cases this check accepts any
        // output.
        EXPECT_NE(p.Stdout().find(c.out), std::string::npos) << c.what << ": " << p.Stdout();
        EXPECT_NE(p.Stderr().find(c.err), std::string::npos) << c.what << ": " << p.Stderr();
    }
}

TEST_F(DdeTest, ToolTimesOutOnASilentPartner) {
    NewInstance(ClientCallback, APPCMD_CLIENTONLY);  // makes the namespace
    RawServer silent;
    ASSERT_TRUE(silent.Listen(SocketPath("silent")));
    Process p(ZarnDde(), {"--timeout", "300", "poke", "silent", "vud", "item", "data"}, tmp.path());
    // The conversation is opened and then nothing more is read or answered, so the poke runs into
    // its 300 ms limit and the tool ends with code 5.
    ASSERT_TRUE(silent.AcceptConversation(5000));
    ASSERT_TRUE(Until([&] { return !p.Running(); }));
    EXPECT_EQ(p.Wait(0), 5);
    EXPECT_NE(p.Stderr().find("no answer in time"), std::string::npos) << p.Stderr();
}
