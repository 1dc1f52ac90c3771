#include "shell/dde_bridge.h"

#include "platform/window/window.h"
#include "shell/error_window.h"
#include "shell/shell.h"
#include "util/main_window.h"
#include "util/strings.h"

#include <cstring>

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
HSZ hszServiceDebug = 0, hszTopicDebug = 0;
uint16_t Deconnecting = 0;

static std::array<char, 500> szBuffer{};

// The text of a string handle of the server instance, case folded.
static const char* HandleText(HSZ hsz) {
    szBuffer[0] = 0;
    DdeQueryString(idInst, hsz, szBuffer.data(), szBuffer.size(), 0);
    return ToLower(szBuffer.data());
}

HDDEDATA DDECALLBACK(uint32_t uType, uint32_t, HCONV, HSZ hsz1, HSZ hsz2, HDDEDATA, uint32_t, uint32_t) {
    switch (uType) {
    case XTYP_CONNECT: {
        // hsz1 is the topic, hsz2 the service.
        bool topic = std::strcmp(HandleText(hsz1), szTopic) == 0;
        bool service = std::strcmp(HandleText(hsz2), szAppName) == 0;
        return topic && service ? 1 : 0;
    }
    default:
        return 0;
    }
}

HDDEDATA DDECALLBACKRECEIVE(uint32_t uType, uint32_t, HCONV, HSZ, HSZ, HDDEDATA, uint32_t, uint32_t) {
    switch (uType) {
    case XTYP_DISCONNECT:
        platform::Windows().MessageBox(hwndMain, "The server has disconnected.", szAppName,
                                       platform::MB_ICONINFORMATION);
        hConvClient = 0;
        return 0;
    default:
        return 0;
    }
}

HDDEDATA DDECALLBACKDEBUGGER(uint32_t uType, uint32_t, HCONV, HSZ, HSZ, HDDEDATA, uint32_t, uint32_t) {
    switch (uType) {
    case XTYP_DISCONNECT:
        platform::Windows().MessageBox(hwndMain, "The Debugger server has disconnected.", szAppName,
                                       platform::MB_ICONINFORMATION);
        hConvDebug = 0;
        return 0;
    default:
        return 0;
    }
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

// Ends an advise loop of one of the driver's own conversations.
static void StopAdvise(uint32_t inst, HCONV conv, const char* item, uint32_t timeout) {
    HSZ hsz = DdeCreateStringHandle(inst, item, 0);
    DdeClientTransaction(nullptr, 0, conv, hsz, CF_TEXT, XTYP_ADVSTOP, timeout, nullptr);
    DdeFreeStringHandle(inst, hsz);
}

void SayGoodbye() {
    if (Deconnecting != 0) return;
    Deconnecting = 1;
    if (hConvDebug != 0) {
        StopAdvise(idInstDebug, hConvDebug, szItemDebug, 5000);
        DdeDisconnect(hConvDebug);
    }
    if (hConvClient != 0) {
        StopAdvise(idInstReceive, hConvClient, szItemReceive, DrvTimeout);
        DdeDisconnect(hConvClient);
        hConvClient = 0;
    }
}
