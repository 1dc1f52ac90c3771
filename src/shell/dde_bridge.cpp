#include "shell/dde_bridge.h"

#include "platform/window/window.h"
#include "shell/error_window.h"
#include "shell/shell.h"
#include "core/main_window.h"
#include "core/shared_buffers.h"
#include "util/strings.h"

#include <cstring>

namespace zarn::shell {

uint32_t idInst = 0;
uint32_t idInstReceive = 0;
uint32_t idInstDebug = 0;

const char szAppName[] = "zarndrv";
const char szTopic[] = "vud";
const char szItem[] = "rxfile";
const char szItemDebug[] = "debug";
const char szTopicReceive[] = "vud";
const char szItemReceive[] = "txfile";
const char szTopicDebug[] = "vud";

HCONV hConvClient = 0;
HCONV hConvDebug = 0;
HSZ hszService = 0, hszTopic = 0;
HSZ hszServiceReceive = 0, hszTopicReceive = 0;
HSZ hszServiceDebug = 0, hszTopicDebug = 0;
uint16_t Deconnecting = 0;

// Characters of the outgoing message that the debugger does not get: the
// terminal digit, 0x01, "Y." and the next 0x01.
static constexpr size_t kDebugSkip = 5;
static constexpr int kAdviseStartAttempts = 5;
static constexpr uint32_t kDebuggerTimeoutMs = 5000;

static std::array<char, 500> szBuffer{};

// Whether a string handle of the server instance names text (case ignored).
static bool Names(HSZ hsz, const char* text) {
    szBuffer[0] = 0;
    DdeQueryString(idInst, hsz, szBuffer.data(), szBuffer.size(), 0);
    return std::strcmp(util::ToLower(szBuffer.data()), text) == 0;
}

// The same for a client instance, with the callback's own item buffer.
static bool ItemIs(uint32_t inst, HSZ hsz, const char* text, std::array<char, 50>& buffer) {
    buffer[0] = 0;
    DdeQueryString(inst, hsz, buffer.data(), buffer.size(), 0);
    return std::strcmp(util::ToLower(buffer.data()), text) == 0;
}

// Data of a server item: the outgoing message with its terminator, for
// "debug" from its sixth character on. Until a message of at least five
// characters is there (none yet, or emptied after a failed debugger
// start) "debug" has nothing to give: no data, so an advise loop gets
// nothing and a request is refused, rather than an empty text that would
// pass for a message without parameters. Advise data on "debug" carry a
// message for the debugger only (first parameter "Y."): a debugger that
// connects while the last message was the PC application's (it started
// late, or came back after a restart of the driver) is not handed a piece
// of that message.
static HDDEDATA ItemData(HSZ item, bool debug, bool advise) {
    size_t len = strnlen(core::szMessaggioFromVud.data(), core::szMessaggioFromVud.size() - 1) + 1;
    size_t from = 0;
    if (debug) {
        if (len - 1 < kDebugSkip) return 0;
        if (advise && std::memcmp(core::szMessaggioFromVud.data() + 1, "\x01Y.\x01", 4) != 0) return 0;
        from = kDebugSkip;
    }
    return DdeCreateDataHandle(idInst, reinterpret_cast<const uint8_t*>(core::szMessaggioFromVud.data()) + from,
                               uint32_t(len - from), 0, item, CF_TEXT, 0);
}

// Ends one of the driver's own advise loops and its conversation; reports
// each step on inst when report is set.
static void StopAdvise(uint32_t inst, HCONV conv, const char* item, uint32_t timeout, bool report) {
    HSZ hsz = DdeCreateStringHandle(inst, item, 0);
    if (report) HandleDdeError(inst);
    DdeClientTransaction(nullptr, 0, conv, hsz, CF_TEXT, XTYP_ADVSTOP, timeout, nullptr);
    if (report) HandleDdeError(inst);
    DdeFreeStringHandle(inst, hsz);
    if (report) HandleDdeError(inst);
    DdeDisconnect(conv);
}

// The PC application stopped watching "rxfile".
static void UserGoodbye() {
    platform::Windows().MessageBox(core::hwndMain, "ZarnUser has disconnected.", szAppName,
                                   platform::MB_ICONINFORMATION);
    if (hConvClient == 0 || Deconnecting != 0) return;
    Deconnecting = 1;
    HCONV conv = hConvClient;
    hConvClient = 0;
    StopAdvise(idInstReceive, conv, szItemReceive, DrvTimeout, true);
}

// The debugger stopped watching "debug".
static void DebuggerGoodbye() {
    platform::Windows().MessageBox(core::hwndMain, "The debugger has disconnected.", szAppName,
                                   platform::MB_ICONINFORMATION);
    if (hConvDebug == 0 || Deconnecting != 0) return;
    Deconnecting = 1;
    HCONV conv = hConvDebug;
    hConvDebug = 0;
    StopAdvise(idInstDebug, conv, szItemDebug, DrvTimeout, true);
}

HDDEDATA DDECALLBACK(uint32_t uType, uint32_t uFmt, HCONV, HSZ hsz1, HSZ hsz2, HDDEDATA, uint32_t, uint32_t) {
    if (uType == XTYP_CONNECT) {
        // hsz1 is the topic, hsz2 the service.
        return Names(hsz1, szTopic) && Names(hsz2, szAppName) ? 1 : 0;
    }
    // Every other transaction: text only, on topic "vud", item "rxfile" or "debug".
    if (uFmt != CF_TEXT || !Names(hsz1, szTopic)) return 0;
    bool rx = Names(hsz2, szItem);
    bool debug = !rx && Names(hsz2, szItemDebug);
    if (!rx && !debug) return 0;
    switch (uType) {
    case XTYP_ADVSTART:
        // Connecting back waits on DDE: it runs after this answer.
        core::PostCommand(rx ? core::CmdConnectUser : core::CmdConnectDebugger, nullptr);
        return 1;
    case XTYP_ADVREQ:
    case XTYP_REQUEST:
        return ItemData(hsz2, debug, uType == XTYP_ADVREQ);
    case XTYP_ADVSTOP:
        if (rx)
            UserGoodbye();
        else
            DebuggerGoodbye();
        return 1;
    default:
        return 0;
    }
}

HDDEDATA DDECALLBACKRECEIVE(uint32_t uType, uint32_t uFmt, HCONV hConv, HSZ, HSZ hsz2, HDDEDATA hData,
                            uint32_t, uint32_t) {
    static std::array<char, 50> item{};
    switch (uType) {
    case XTYP_ADVDATA: {
        if (uFmt != CF_TEXT || !ItemIs(idInstReceive, hsz2, szItemReceive, item)) return 0;
        uint32_t n = DdeGetData(hData, reinterpret_cast<uint8_t*>(core::szMessaggioFromZarnplus.data()),
                                uint32_t(core::szMessaggioFromZarnplus.size() - 1), 0);
        core::szMessaggioFromZarnplus[n] = 0;
        core::SendCommand(core::CmdTxFollows, nullptr);
        SendCommand(core::CmdSendToTerminal, core::szMessaggioFromZarnplus.data());
        TimerTimeoutDDE = 0;
        NumProveAdvise = 0;
        return DDE_FACK;
    }
    case XTYP_DISCONNECT:
        platform::Windows().MessageBox(core::hwndMain, "The server has disconnected.", szAppName,
                                       platform::MB_ICONINFORMATION);
        // An older conversation left open by a second connect-back may end
        // too: only the end of the kept one forgets it.
        if (hConv == hConvClient) hConvClient = 0;
        return 0;
    default:
        return 0;
    }
}

HDDEDATA DDECALLBACKDEBUGGER(uint32_t uType, uint32_t uFmt, HCONV hConv, HSZ, HSZ hsz2, HDDEDATA hData,
                             uint32_t, uint32_t) {
    static std::array<char, 50> item{};
    switch (uType) {
    case XTYP_ADVDATA: {
        if (uFmt != CF_TEXT || !ItemIs(idInstDebug, hsz2, szItemDebug, item)) return 0;
        uint32_t n = DdeGetData(hData, reinterpret_cast<uint8_t*>(core::szMessaggioFromDebugger.data()),
                                uint32_t(core::szMessaggioFromDebugger.size() - 1), 0);
        core::szMessaggioFromDebugger[n] = 0;
        core::SendCommand(core::CmdSendCmdToTerminal, core::szMessaggioFromDebugger.data());
        TimerTimeoutDDE = 0;
        NumProveAdvise = 0;
        return DDE_FACK;
    }
    case XTYP_DISCONNECT:
        platform::Windows().MessageBox(core::hwndMain, "The Debugger server has disconnected.", szAppName,
                                       platform::MB_ICONINFORMATION);
        if (hConv == hConvDebug) hConvDebug = 0;
        return 0;
    default:
        return 0;
    }
}

// One connection back to the PC application (command 3).
static void ConnectUserOnce() {
    hszServiceReceive = DdeCreateStringHandle(idInstReceive, szServiceReceive.data(), 0);
    hszTopicReceive = DdeCreateStringHandle(idInstReceive, szTopicReceive, 0);
    HandleDdeError(idInstReceive);
    // An earlier conversation stays open; only the newest is kept.
    hConvClient = DdeConnect(idInstReceive, hszServiceReceive, hszTopicReceive, nullptr);
    HandleDdeError(idInstReceive);
    DdeFreeStringHandle(idInstReceive, hszServiceReceive);
    DdeFreeStringHandle(idInstReceive, hszTopicReceive);
    hszServiceReceive = hszTopicReceive = 0;
    HandleDdeError(idInstReceive);
    if (hConvClient == 0) {
        platform::Windows().MessageBox(core::hwndMain, "Cannot connect with server!", szAppName,
                                       platform::MB_ICONEXCLAMATION);
        return;
    }
    HSZ item = DdeCreateStringHandle(idInstReceive, szItemReceive, 0);
    HandleDdeError(idInstReceive);
    HCONV conv = hConvClient;
    // The conversation may end while an attempt waits (the partner left):
    // then there is nothing left to try.
    for (int i = 0; i < kAdviseStartAttempts && hConvClient == conv; ++i) {
        if (DdeClientTransaction(nullptr, 0, conv, item, CF_TEXT, XTYP_ADVSTART | XTYPF_ACKREQ, DrvTimeout,
                                 nullptr))
            break;
        HandleDdeError(idInstReceive);
    }
    DdeFreeStringHandle(idInstReceive, item);
    HandleDdeError(idInstReceive);
}

// One connection back to the debugger (command 9); no error reports.
static void ConnectDebuggerOnce() {
    // The handles are kept: free the previous connection's first.
    if (hszServiceDebug) DdeFreeStringHandle(idInstDebug, hszServiceDebug);
    if (hszTopicDebug) DdeFreeStringHandle(idInstDebug, hszTopicDebug);
    hszServiceDebug = DdeCreateStringHandle(idInstDebug, szServiceDebugName.data(), 0);
    hszTopicDebug = DdeCreateStringHandle(idInstDebug, szTopicDebug, 0);
    hConvDebug = DdeConnect(idInstDebug, hszServiceDebug, hszTopicDebug, nullptr);
    if (hConvDebug == 0) {
        platform::Windows().MessageBox(core::hwndMain, "Cannot connect with program debugger!", szAppName,
                                       platform::MB_ICONEXCLAMATION);
        return;
    }
    HSZ item = DdeCreateStringHandle(idInstDebug, szItemDebug, 0);
    DdeClientTransaction(nullptr, 0, hConvDebug, item, CF_TEXT, XTYP_ADVSTART | XTYPF_ACKREQ,
                         kDebuggerTimeoutMs, nullptr);
    DdeFreeStringHandle(idInstDebug, item);
    // A debugger just started by a "Y." message gets that message now.
    PostAdvise(szItemDebug);
}

// Runs connect, and again once for every request that came in while it
// waited on DDE (the loop dispatches during the wait, and a nested second
// connection would be overwritten by the first one's result).
static void Serialised(int& busy, int& pending, void (*connect)()) {
    if (busy) {
        ++pending;
        return;
    }
    busy = 1;
    connect();
    while (pending > 0) {
        --pending;
        connect();
    }
    busy = 0;
}

void ConnectUser() {
    static int busy = 0, pending = 0;
    Serialised(busy, pending, ConnectUserOnce);
}

void ConnectDebugger() {
    static int busy = 0, pending = 0;
    Serialised(busy, pending, ConnectDebuggerOnce);
}

void RegisterDdeServer() {
    hszService = DdeCreateStringHandle(idInst, szAppName, 0);
    hszTopic = DdeCreateStringHandle(idInst, szTopic, 0);
    DdeNameService(idInst, hszService, 0, DNS_REGISTER);
    HandleDdeError(idInst);
}

void UnregisterDdeServer() {
    DdeNameService(idInst, hszService, 0, DNS_UNREGISTER);
    DdeFreeStringHandle(idInst, hszService);
    DdeFreeStringHandle(idInst, hszTopic);
    hszService = hszTopic = 0;
}

void PostAdvise(const char* item) {
    HSZ hsz = DdeCreateStringHandle(idInst, item, 0);
    DdePostAdvise(idInst, hszTopic, hsz);
    DdeFreeStringHandle(idInst, hsz);
}

void SayGoodbye() {
    if (Deconnecting != 0) return;
    Deconnecting = 1;
    if (hConvDebug != 0) {
        HCONV conv = hConvDebug;
        hConvDebug = 0;
        StopAdvise(idInstDebug, conv, szItemDebug, kDebuggerTimeoutMs, false);
    }
    if (hConvClient != 0) {
        HCONV conv = hConvClient;
        hConvClient = 0;
        StopAdvise(idInstReceive, conv, szItemReceive, DrvTimeout, false);
    }
}

}  // namespace zarn::shell
