/*
 * Exchanges data with the driver through two DDE instances: the server one offers "txfile" for the
 * driver to watch, the client one watches the driver's "rxfile". Outgoing data passes through
 * current, which Deliver sets and ServerCallback hands out; incoming data goes from ClientCallback
 * to on_rx, whose answer becomes the acknowledgement. The driver counts as present only while
 * loops stand in both directions, and TryAttach is repeated while ours is missing. The state is
 * file-wide, so a process has one exchange. Open comes first, then KeepAttached and Deliver, and
 * Close last.
 */
#include "exchange.h"

#include "platform/dde/dde.h"
#include "platform/loop/loop.h"

#include <sys/stat.h>

#include <set>

namespace exchange {
namespace {

constexpr char kDriverService[] = "zarndrv";
constexpr char kTopic[] = "vud";
constexpr char kRxItem[] = "rxfile";
constexpr char kTxItem[] = "txfile";

uint32_t server_inst = 0, client_inst = 0;
HSZ h_service = 0, h_topic = 0, h_tx = 0;
HCONV rx_conv = 0;            // ours, with the loop on "rxfile"
std::set<HCONV> tx_loops;     // the driver's conversations with a loop on "txfile"
std::string current(1, '\0');  // "txfile"'s data, with its terminator
int timeout = 10000;
int retry = 1000;
// attaching bars a second TryAttach while the first waits in a DDE call, retry_planned allows one
// pending timer, and closing stops both for good.
bool attaching = false, closing = false, retry_planned = false;
std::string service_name;
RxHandler on_rx;
DriverHandler on_driver;
bool told_present = false;

// Reports changes only, so it may be called after any event that could matter. A change undone
// before it runs is not reported.
void Tell() {
    bool now = DriverPresent();
    if (now != told_present) {
        told_present = now;
        if (on_driver) on_driver(now);
    }
}

std::string ToLowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

bool Is(HSZ h, const char* name) {
    HSZ other = DdeCreateStringHandle(server_inst, name, 0);
    bool same = DdeCmpStringHandles(h, other) == 0;
    DdeFreeStringHandle(server_inst, other);
    return same;
}

void PlanAttach();

HDDEDATA ServerCallback(uint32_t type, uint32_t fmt, HCONV conv, HSZ hsz1, HSZ hsz2, HDDEDATA, uint32_t, uint32_t) {
    switch (type) {
        case XTYP_CONNECT:
            // Only the topic decides; the service name in hsz2 is not looked at.
            return Is(hsz1, kTopic) ? 1 : 0;
        case XTYP_ADVSTART:
            if (fmt != CF_TEXT || !Is(hsz1, kTopic) || !Is(hsz2, kTxItem)) return 0;
            // The set holds conversations, so a repeated start on the same one counts once.
            tx_loops.insert(conv);
            platform::LoopPost(Tell);
            return 1;
        case XTYP_ADVREQ:
        case XTYP_REQUEST:
            if (fmt != CF_TEXT || !Is(hsz2, kTxItem)) return 0;
            // The terminator is part of current and is sent too; before the first Deliver the item
            // is that single zero byte.
            return DdeCreateDataHandle(server_inst, reinterpret_cast<const uint8_t*>(current.data()),
                                       uint32_t(current.size()), 0, hsz2, CF_TEXT, 0);
        case XTYP_ADVSTOP:
            tx_loops.erase(conv);
            platform::LoopPost(Tell);
            return 1;
        case XTYP_DISCONNECT:
            // A conversation can end without an ADVSTOP. After one, the erase finds nothing and
            // does no harm.
            tx_loops.erase(conv);
            platform::LoopPost(Tell);
            return 0;
        default:
            return 0;
    }
}

HDDEDATA ClientCallback(uint32_t type, uint32_t fmt, HCONV conv, HSZ, HSZ hsz2, HDDEDATA data, uint32_t, uint32_t) {
    switch (type) {
        case XTYP_ADVDATA: {
            if (fmt != CF_TEXT || !Is(hsz2, kRxItem)) return DDE_FNOTPROCESSED;
            uint32_t n = 0;
            const uint8_t* p = DdeAccessData(data, &n);
            if (!p) return DDE_FNOTPROCESSED;
            std::string bytes(reinterpret_cast<const char*>(p), n);
            size_t nul = bytes.find('\0');
            // Data ends at the first zero byte, and what follows it is dropped; without one all n
            // bytes count.
            if (nul != std::string::npos) bytes.resize(nul);
            // The driver gets its acknowledgement only if the handler accepted the data; with no
            // handler it is refused.
            return on_rx && on_rx(bytes) ? DDE_FACK : DDE_FNOTPROCESSED;
        }
        case XTYP_DISCONNECT:
            if (conv == rx_conv) {
                // Cleared at once, because TryAttach and Close compare rx_conv with their own copy
                // to see whether the conversation ended while they waited.
                rx_conv = 0;
                platform::LoopPost(Tell);
                PlanAttach();
            }
            return 0;
        default:
            return 0;
    }
}

// Our socket is gone when the driver's service manager made the namespace
// afresh for a new driver: registered again, or the driver could not come back.
void Reregister() {
    char dir[512], why[512];
    if (DdeCheckNamespace(dir, sizeof dir, why, sizeof why) != DMLERR_NO_ERROR) return;
    std::string path = std::string(dir) + "/" + ToLowerAscii(service_name);
    struct stat st;
    // The socket is looked up under the service name in lower case. While it is there the
    // registration stands and is left alone.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return;
    DdeNameService(server_inst, h_service, 0, DNS_UNREGISTER);
    DdeNameService(server_inst, h_service, 0, DNS_REGISTER);
}

void TryAttach() {
    // The timer has fired, so PlanAttach may set a new one, even if this attempt returns early.
    retry_planned = false;
    if (closing || rx_conv || attaching) return;
    attaching = true;
    Reregister();
    HSZ service = DdeCreateStringHandle(client_inst, kDriverService, 0);
    HSZ topic = DdeCreateStringHandle(client_inst, kTopic, 0);
    HCONV conv = DdeConnect(client_inst, service, topic, nullptr);
    DdeFreeStringHandle(client_inst, service);
    DdeFreeStringHandle(client_inst, topic);
    if (conv) {
        HSZ item = DdeCreateStringHandle(client_inst, kRxItem, 0);
        // Set before the transaction, so that a disconnect during it is recognised by
        // ClientCallback as ours.
        rx_conv = conv;
        // The driver connects back to us before it answers.
        if (!DdeClientTransaction(nullptr, 0, conv, item, CF_TEXT, XTYP_ADVSTART | XTYPF_ACKREQ, uint32_t(timeout),
                                  nullptr)) {
            // If the conversation ended during the wait, rx_conv is already 0 and there is nothing
            // left to disconnect.
            if (rx_conv == conv) DdeDisconnect(conv);
            rx_conv = 0;
        }
        DdeFreeStringHandle(client_inst, item);
    }
    attaching = false;
    Tell();
    // Comes after attaching is cleared: a timer that fired during the attempt returned without
    // effect, and this plans the next one.
    if (!rx_conv) PlanAttach();
}

void PlanAttach() {
    if (closing || retry_planned) return;
    retry_planned = true;
    platform::LoopAfter(retry, TryAttach);
}

}  // namespace

bool Open(const std::string& service, int timeout_ms, RxHandler rx, DriverHandler driver, std::string* why) {
    timeout = timeout_ms;
    service_name = service;
    // The handlers are in place before DDE starts, so no callback can find them unset.
    on_rx = std::move(rx);
    on_driver = std::move(driver);
    // The flags make the library refuse execute and poke requests itself, which is why
    // ServerCallback has no case for them.
    uint32_t err = DdeInitialize(&server_inst, ServerCallback, CBF_FAIL_EXECUTES | CBF_FAIL_POKES, 0);
    if (err == DMLERR_NO_ERROR) err = DdeInitialize(&client_inst, ClientCallback, APPCMD_CLIENTONLY, 0);
    if (err != DMLERR_NO_ERROR) {
        char path[512], reason[512];
        DdeCheckNamespace(path, sizeof path, reason, sizeof reason);
        *why = std::string("the DDE namespace ") + path + " cannot be used: " + reason;
        return false;
    }
    h_service = DdeCreateStringHandle(server_inst, service.c_str(), 0);
    h_topic = DdeCreateStringHandle(server_inst, kTopic, 0);
    h_tx = DdeCreateStringHandle(server_inst, kTxItem, 0);
    if (!DdeNameService(server_inst, h_service, 0, DNS_REGISTER)) {
        *why = "the service " + service + " is taken: another PC application runs for this driver";
        return false;
    }
    return true;
}

void KeepAttached(int retry_ms) {
    retry = retry_ms;
    TryAttach();
}

bool DriverPresent() { return rx_conv != 0 && !tx_loops.empty(); }

bool Deliver(const std::string& data) {
    if (tx_loops.empty()) return false;
    // A copy to compare with later: if a loop joins or ends during the wait, the delivery does not
    // count as taken.
    std::set<HCONV> loops = tx_loops;
    // Must precede DdePostAdvise, since the XTYP_ADVREQ it leads to reads current.
    current = data + '\0';
    DdePostAdvise(server_inst, h_topic, h_tx);
    // Taken when every loop has answered and none of them ended meanwhile.
    bool done = platform::WaitUntil(
        [&] { return DdeAdviseUnanswered(server_inst, h_topic, h_tx) == 0 || tx_loops != loops; }, timeout);
    // Tested again because the wait also ends on a changed set of loops or on timeout.
    return done && tx_loops == loops && DdeAdviseUnanswered(server_inst, h_topic, h_tx) == 0;
}

void Close() {
    // Set first, so that the disconnect below or a timer still pending does not attach again.
    closing = true;
    if (rx_conv) {
        HSZ item = DdeCreateStringHandle(client_inst, kRxItem, 0);
        // A copy, since the disconnect callback may set rx_conv to 0 during the transaction.
        HCONV conv = rx_conv;
        DdeClientTransaction(nullptr, 0, conv, item, CF_TEXT, XTYP_ADVSTOP, uint32_t(timeout), nullptr);
        DdeFreeStringHandle(client_inst, item);
        if (rx_conv == conv) DdeDisconnect(conv);
        rx_conv = 0;
    }
    // The name is withdrawn while server_inst is still valid; the instances go last.
    DdeNameService(server_inst, h_service, 0, DNS_UNREGISTER);
    DdeUninitialize(client_inst);
    DdeUninitialize(server_inst);
}

}  // namespace exchange
