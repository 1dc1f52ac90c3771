// The long-running peer modes: a server whose item takes the lines of
// standard input, and a client that watches an item of another server.
#include "platform/dde/dde.h"
#include "platform/loop/loop.h"
#include "zarn_dde_tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

// The DDE callbacks, posted closures and the input handler take no context argument, so they all
// share the one instance P. An empty name or a zero handle means that this mode lacks that half:
// watch has no own service, serve has no watched item.
struct PeerState {
    ToolOptions o;
    uint32_t server_inst = 0;
    uint32_t client_inst = 0;
    // Our own server, if any.
    std::string own_service, own_item;
    // These belong to server_inst and exist only once RunPeer has opened it. ServerCallback
    // compares incoming handles with them to decide what is ours.
    HSZ h_own_service = 0, h_own_topic = 0, h_own_item = 0;
    // Starting with the lone terminator lets a request that comes before the first input line get
    // an empty text instead of no data.
    std::string current = std::string(1, '\0');  // the item's data, with its terminator
    // The conversation we watch through, if any.
    std::string watch_service, watch_topic, watch_item;
    HCONV watch_conv = 0;
    // serve --connect-back: conversations opened after advise starts.
    std::vector<HCONV> back_convs;
    std::string back_item;
    long received = 0;
    bool ending = false;
    std::string input;
    platform::WatchId stdin_watch = 0;
};

PeerState P;

constexpr uint32_t kMaxInFlight = 8;  // advise data waiting for their answer before we pause input

std::string Text(uint32_t inst, HSZ h) {
    char buf[256];
    DdeQueryString(inst, h, buf, sizeof buf, 0);
    return buf;
}

void End(int code);
void Goodbye(HCONV conv, const std::string& item);

// Callbacks use this rather than End itself, because End disconnects and closes the very instance
// whose callback is still running. Several ends may be posted; the first to run decides the exit
// code.
void EndLater(int code) {
    platform::LoopPost([code] { End(code); });
}

HDDEDATA ServerCallback(uint32_t type, uint32_t fmt, HCONV, HSZ hsz1, HSZ hsz2, HDDEDATA data, uint32_t,
                        uint32_t) {
    // This holds for advise and request transactions, where hsz1 is the topic and hsz2 the item.
    // XTYP_CONNECT passes the service in hsz2, so that case tests the topic by itself.
    bool ours = fmt == P.o.format && DdeCmpStringHandles(hsz1, P.h_own_topic) == 0 &&
                DdeCmpStringHandles(hsz2, P.h_own_item) == 0;
    switch (type) {
        case XTYP_CONNECT:
            return DdeCmpStringHandles(hsz1, P.h_own_topic) == 0 ? 1 : 0;
        case XTYP_ADVSTART:
            if (!ours) return 0;
            Complain("advise loop started on %s", P.own_item.c_str());
            if (!P.o.connect_back.empty()) {
                // Connecting back waits for the partner, which is itself still waiting for our
                // answer to its advise start. Posting the work lets this callback return 1 first.
                platform::LoopPost([] {
                    std::string service = P.o.connect_back.substr(0, P.o.connect_back.find('/'));
                    uint32_t err = 0;
                    HCONV conv = ConnectTo(P.client_inst, service, P.o.topic, P.o, &err);
                    // ConnectTo has already printed its message. A failed connect-back does not
                    // end the server.
                    if (!conv) return;
                    HSZ item = DdeCreateStringHandle(P.client_inst, P.back_item.c_str(), 0);
                    if (DdeClientTransaction(nullptr, 0, conv, item, P.o.format, XTYP_ADVSTART | XTYPF_ACKREQ,
                                             P.o.timeout_ms, nullptr)) {
                        Complain("connected back to %s/%s, watching %s", service.c_str(), P.o.topic.c_str(),
                                 P.back_item.c_str());
                        P.back_convs.push_back(conv);
                    } else {
                        // Called for its message; the exit code is dropped and serving goes on.
                        ExitForError(DdeGetLastError(P.client_inst), "advise start after connecting back");
                        DdeDisconnect(conv);
                    }
                    DdeFreeStringHandle(P.client_inst, item);
                });
            }
            return 1;
        case XTYP_ADVREQ:
        case XTYP_REQUEST:
            if (!ours) return 0;
            // DdePostAdvise in SendLine leads here through XTYP_ADVREQ, and a plain request takes
            // the same path, so both deliver the latest line. The size includes the terminator.
            return DdeCreateDataHandle(P.server_inst, reinterpret_cast<const uint8_t*>(P.current.data()),
                                       uint32_t(P.current.size()), 0, hsz2, fmt, 0);
        case XTYP_ADVSTOP:
            if (!ours) return 0;
            Complain("advise loop stopped on %s", P.own_item.c_str());
            // As the driver does: the partner's goodbye ends our loops with it.
            for (HCONV conv : std::vector<HCONV>(P.back_convs)) Goodbye(conv, P.back_item);
            P.back_convs.clear();
            return 0;
        // Only serve gets here, as the other modes open their instance with the flags that refuse
        // pokes and executes. The item is not checked against ours, and poked data are printed
        // without changing P.current.
        case XTYP_POKE:
        case XTYP_EXECUTE: {
            uint32_t size = 0;
            const uint8_t* bytes = DdeAccessData(data, &size);
            std::string text(reinterpret_cast<const char*>(bytes), size);
            if (type == XTYP_POKE)
                printf("POKE %s: %s\n", Text(P.server_inst, hsz2).c_str(), VisibleText(text, P.o.raw).c_str());
            else
                printf("EXECUTE: %s\n", VisibleText(text, P.o.raw).c_str());
            return DDE_FACK;
        }
        case XTYP_DISCONNECT:
            Complain("a client of %s ended its conversation", P.own_service.c_str());
            return 0;
        default:
            return 0;
    }
}

// Data from the watched conversation and from those connected back arrive here alike and add to
// the same count.
HDDEDATA ClientCallback(uint32_t type, uint32_t, HCONV conv, HSZ, HSZ, HDDEDATA data, uint32_t, uint32_t) {
    if (type == XTYP_ADVDATA) {
        uint32_t size = 0;
        const uint8_t* bytes = DdeAccessData(data, &size);
        if (!P.o.quiet) {
            std::string text(reinterpret_cast<const char*>(bytes), size);
            printf("%s\n", VisibleText(text, P.o.raw).c_str());
        }
        P.received++;
        // With a count of 3 the third data posts the end; a count of -1 never does. Data that
        // arrive before the posted End runs are still printed and counted. Quiet mode counts too.
        if (P.o.count >= 0 && P.received >= P.o.count) EndLater(ExitOk);
        return P.o.ack ? DDE_FACK : 0;
    }
    if (type == XTYP_DISCONNECT) {
        if (conv == P.watch_conv) {
            // Cleared at once so that End does not send an advise stop over a conversation that is
            // already gone.
            P.watch_conv = 0;
            Complain("the server %s has disconnected", P.watch_service.c_str());
            EndLater(ExitPartnerEnded);
        }
        auto it = std::find(P.back_convs.begin(), P.back_convs.end(), conv);
        // Losing one of these just drops it from the list, so that no Goodbye is sent to it later;
        // the server keeps running.
        if (it != P.back_convs.end()) {
            P.back_convs.erase(it);
            Complain("a server we connected back to has disconnected");
        }
    }
    return 0;
}

// Ends an advise loop we started, then the conversation.
void Goodbye(HCONV conv, const std::string& item) {
    HSZ h = DdeCreateStringHandle(P.client_inst, item.c_str(), 0);
    // A failed stop is reported, but the conversation is closed all the same.
    if (!DdeClientTransaction(nullptr, 0, conv, h, P.o.format, XTYP_ADVSTOP, P.o.timeout_ms, nullptr))
        ExitForError(DdeGetLastError(P.client_inst), "advise stop");
    DdeFreeStringHandle(P.client_inst, h);
    DdeDisconnect(conv);
}

// Shuts down in a fixed order: input, unanswered data, watched conversations, then the instances
// they depend on. Later calls return at once, so the exit code of the first one stands.
void End(int code) {
    if (P.ending) return;
    P.ending = true;
    // Input stops first, so no new line adds to the data whose answers are awaited below.
    if (P.stdin_watch) platform::UnwatchFd(P.stdin_watch);
    P.stdin_watch = 0;
    if (P.server_inst) {
        // Data already advised get their answers before we leave.
        platform::WaitUntil(
            [] { return DdeAdviseUnanswered(P.server_inst, P.h_own_topic, P.h_own_item) == 0; },
            int(P.o.timeout_ms));
    }
    if (P.watch_conv) Goodbye(P.watch_conv, P.watch_item);
    P.watch_conv = 0;
    // The loop walks a copy because ClientCallback may erase from back_convs if a partner
    // disconnects while Goodbye waits for its answer.
    for (HCONV conv : std::vector<HCONV>(P.back_convs)) Goodbye(conv, P.back_item);
    P.back_convs.clear();
    if (P.server_inst) {
        // Zero for both names withdraws every service name this instance registered.
        DdeNameService(P.server_inst, 0, 0, DNS_UNREGISTER);
        DdeUninitialize(P.server_inst);
    }
    if (P.client_inst) DdeUninitialize(P.client_inst);
    P.server_inst = P.client_inst = 0;
    fflush(stdout);
    // This ends LoopRun, whose result RunPeer returns as the exit code.
    platform::PostQuitMessage(code);
}

// Publishes one line: it becomes P.current, and the posted advise makes the library ask
// ServerCallback for it. With 7 data unanswered the line goes out at once; with 8 it waits until
// one is answered or timeout_ms has passed, and is then posted in either case.
void SendLine(const std::string& line) {
    std::string data;
    if (!InputToData(line, P.o.raw, &data)) {
        Complain("input line too long for one data (at most 64999 bytes): not sent");
        return;
    }
    // A partner that is behind gets time to catch up; nothing is dropped here.
    platform::WaitUntil(
        [] { return DdeAdviseUnanswered(P.server_inst, P.h_own_topic, P.h_own_item) < kMaxInFlight; },
        int(P.o.timeout_ms));
    // Must be set before the advise is posted, since ServerCallback reads it from here. It stays
    // the item's value even if the post fails, so a later request returns it.
    P.current = data;
    DdePostAdvise(P.server_inst, P.h_own_topic, P.h_own_item);
    if (DdeGetLastError(P.server_inst) == DMLERR_LOW_MEMORY)
        Complain("the partner does not answer the advise data on %s: line not sent", P.own_item.c_str());
}

// Takes one block per call. A line may span several calls, so its unfinished part stays in
// P.input: from "ab\r\ncd" the line "ab" is sent and "cd" is kept.
void OnStdin() {
    char buf[8192];
    ssize_t n = read(0, buf, sizeof buf);
    // Input is non-blocking: with nothing to read, read gives -1 and the next call tries again.
    if (n < 0) return;
    if (n == 0) {
        // A last line without a newline is still sent at end of input.
        if (!P.input.empty()) SendLine(P.input);
        P.input.clear();
        EndLater(ExitOk);
        if (P.stdin_watch) platform::UnwatchFd(P.stdin_watch);
        P.stdin_watch = 0;
        return;
    }
    P.input.append(buf, size_t(n));
    size_t nl;
    // The ending test stops sending once End has begun, since End sets server_inst to 0. Each line
    // leaves P.input before SendLine, which may wait.
    while ((nl = P.input.find('\n')) != std::string::npos && !P.ending) {
        std::string line = P.input.substr(0, nl);
        P.input.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        SendLine(line);
    }
    // Complete lines are already taken out, so this measures only the unfinished one and bounds
    // the memory it can use.
    if (P.input.size() > 200000) {
        Complain("input line too long for one data: discarded");
        P.input.clear();
    }
}

}  // namespace

// Sets up names, client instance, server instance and watch in that order, then runs the loop
// until End. Each failure on the way closes what was opened before it. The caller must supply at
// least one argument for serve and three for watch.
int RunPeer(const ToolOptions& o) {
    P.o = o;
    const std::string& cmd = o.command;
    if (cmd == "user" || cmd == "debugger") {
        bool user = cmd == "user";
        P.own_service = !o.service.empty() ? o.service : user ? "zarnuser" : "vud3d";
        P.own_item = user ? "txfile" : "debug";
        P.watch_service = !o.server.empty() ? o.server : "zarndrv";
        P.watch_topic = o.topic;
        P.watch_item = user ? "rxfile" : "debug";
    } else if (cmd == "serve") {
        P.own_service = o.args[0];
        P.own_item = o.args.size() > 1 ? o.args[1] : "txfile";
        // For "srv/itm" the slash is at 3, so the item is "itm". Without a slash, npos + 1 wraps
        // to 0 and the whole string is taken.
        if (!o.connect_back.empty()) P.back_item = o.connect_back.substr(o.connect_back.find('/') + 1);
    } else {  // watch
        P.watch_service = o.args[0];
        P.watch_topic = o.args[1];
        P.watch_item = o.args[2];
    }

    bool peer_mode = cmd != "watch";
    // Opened in serve mode as well, because connecting back needs a client instance.
    int rc = OpenInstance(&P.client_inst, ClientCallback, APPCMD_CLIENTONLY, o);
    if (rc != ExitOk) return rc;
    if (peer_mode) {
        // Like the driver, refuse what we do not serve without calling back.
        uint32_t options = cmd == "serve" ? 0 : (CBF_FAIL_POKES | CBF_FAIL_EXECUTES);
        rc = OpenInstance(&P.server_inst, ServerCallback, options | CBF_SKIP_CONNECT_CONFIRMS, o);
        if (rc != ExitOk) {
            DdeUninitialize(P.client_inst);
            return rc;
        }
        P.h_own_service = DdeCreateStringHandle(P.server_inst, P.own_service.c_str(), 0);
        P.h_own_topic = DdeCreateStringHandle(P.server_inst, o.topic.c_str(), 0);
        P.h_own_item = DdeCreateStringHandle(P.server_inst, P.own_item.c_str(), 0);
        if (!P.h_own_service || !P.h_own_topic || !P.h_own_item ||
            !DdeNameService(P.server_inst, P.h_own_service, 0, DNS_REGISTER)) {
            // Read before the instances are closed, as both the message and the exit code depend
            // on it.
            uint32_t err = DdeGetLastError(P.server_inst);
            Complain("cannot register the service %s%s", P.own_service.c_str(),
                     err == DMLERR_NOTPROCESSED ? ": another running program serves it"
                     : err == DMLERR_INVALIDPARAMETER
                         ? ": not a valid name (1 to 64 bytes, no '/', not starting with '.')"
                         : "");
            DdeUninitialize(P.server_inst);
            DdeUninitialize(P.client_inst);
            return err == DMLERR_INVALIDPARAMETER ? ExitUsage : ExitDdeError;
        }
        Complain("serving %s/%s, item %s", P.own_service.c_str(), o.topic.c_str(), P.own_item.c_str());
        // A blocking read in OnStdin would hold up the loop that also serves the DDE partners.
        fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
        P.stdin_watch = platform::WatchFd(0, OnStdin);
    }
    if (!P.watch_service.empty()) {
        uint32_t err = 0;
        P.watch_conv = ConnectTo(P.client_inst, P.watch_service, P.watch_topic, o, &err);
        if (!P.watch_conv) {
            // From here a posted End does nothing, so it cannot touch the instances closed below.
            P.ending = true;
            if (P.server_inst) DdeUninitialize(P.server_inst);
            DdeUninitialize(P.client_inst);
            return ExitNoConversation;
        }
        HSZ item = DdeCreateStringHandle(P.client_inst, P.watch_item.c_str(), 0);
        HDDEDATA ok = item ? DdeClientTransaction(nullptr, 0, P.watch_conv, item, o.format,
                                                  XTYP_ADVSTART | XTYPF_ACKREQ, o.timeout_ms, nullptr)
                           : 0;
        // Saved before the string handle is freed, because a later library call may replace the
        // last error.
        err = DdeGetLastError(P.client_inst);
        if (item) DdeFreeStringHandle(P.client_inst, item);
        if (!ok) {
            rc = item ? ExitForError(err, "advise start") : ExitUsage;
            if (!item) Complain("not a valid item name: %s", P.watch_item.c_str());
            P.ending = true;
            DdeDisconnect(P.watch_conv);
            if (P.server_inst) DdeUninitialize(P.server_inst);
            DdeUninitialize(P.client_inst);
            return rc;
        }
        Complain("watching %s/%s/%s", P.watch_service.c_str(), P.watch_topic.c_str(), P.watch_item.c_str());
    }
    platform::OnTerminateSignal([] { End(ExitOk); });
    return platform::LoopRun();
}
