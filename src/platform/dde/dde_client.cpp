// The client side: opening a conversation and the synchronous
// transactions, whose wait keeps the event loop dispatching.
#include "platform/dde/dde_handles.h"
#include "platform/dde/dde_namespace.h"
#include "platform/dde/dde_state.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

// Carries out each client call as one frame out and one reply back. DdeConnect and
// DdeClientTransaction note in the connection's wait fields what they expect, send the frame and
// stay in WaitReply while the event loop runs. Meanwhile ReadConn hands incoming frames to
// ClientFrame, and OnReply checks a reply against the wait fields and sets reply_arrived, which
// ends the wait. Advise data goes past this to OnAdviseData, which calls the instance's callback
// and answers, also in the middle of a wait. The wait fields therefore have to be filled before
// the loop gets to run.
int DdeConnectTimeoutMs = 5000;

namespace dde {
namespace {

// Matches the whole type, so XTYPF_ACKREQ passes with XTYP_ADVSTART only: XTYP_REQUEST with the
// flag is 0x20B8, matches no case and gives 0, which the caller reports as an invalid parameter.
uint8_t FrameForType(uint32_t type) {
    switch (type) {
        case XTYP_ADVSTART:
        case XTYP_ADVSTART | XTYPF_ACKREQ:
            return kFrameAdvStart;
        case XTYP_ADVSTOP:
            return kFrameAdvStop;
        case XTYP_REQUEST:
            return kFrameRequest;
        case XTYP_POKE:
            return kFramePoke;
        case XTYP_EXECUTE:
            return kFrameExecute;
        default:
            return 0;
    }
}

uint32_t TimeoutError(uint8_t frame_type) {
    switch (frame_type) {
        case kFrameAdvStart:
            return DMLERR_ADVACKTIMEOUT;
        case kFrameAdvStop:
            return DMLERR_UNADVACKTIMEOUT;
        case kFrameRequest:
            return DMLERR_DATAACKTIMEOUT;
        case kFramePoke:
            return DMLERR_POKEACKTIMEOUT;
        // Only EXECUTE is left here, since the frame type comes from FrameForType and 0 was
        // refused earlier.
        default:
            return DMLERR_EXECACKTIMEOUT;
    }
}

bool ReplyFits(uint8_t request, uint8_t reply) {
    switch (request) {
        case kFrameRequest:
            // The data is itself the positive answer to a REQUEST, so a bare ACK does not fit.
            // CONNECT goes by the default rule.
            return reply == kFrameData || reply == kFrameNack;
        default:
            return reply == kFrameAck || reply == kFrameNack;
    }
}

uint32_t NextId(Conn& c) {
    uint32_t id = c.next_id++;
    // 0 is left out at the wrap-around because wait_id 0 means that no reply is awaited.
    if (c.next_id == 0) c.next_id = 1;
    return id;
}

// Waits for the reply to c's pending request. While c's own frames are
// being dispatched further up (a transaction from inside one of its
// callbacks) its watch does not fire, so the connection is read here.
bool WaitReply(const ConnPtr& c, int timeout_ms) {
    int pump = 0;
    std::function<void()> tick;
    if (c->read_depth > 0) {
        HCONV h = c->hconv;
        // The timer is armed again before the read, so polling goes on each millisecond even when
        // the read runs a callback that waits in turn. The connection is captured by handle: once
        // it is dropped, ReadConn finds nothing and returns.
        tick = [h, &pump, &tick] {
            pump = platform::LoopAfter(1, tick);
            ReadConn(h);
        };
        pump = platform::LoopAfter(1, tick);
    }
    // A closed connection ends the wait early, so a dead partner does not cost the full time-out.
    // The caller tells the two apart by c->closed.
    bool done = platform::WaitUntil([&] { return c->reply_arrived || c->closed; }, timeout_ms);
    // The pending timer refers to pump and tick on this stack frame and must not outlive it.
    if (pump) platform::CancelOnce(pump);
    return done && c->reply_arrived;
}

void OnAdviseData(const ConnPtr& c, const Frame& f) {
    // This reference keeps the item handle alive during the callback; it is given back below on
    // every path.
    HSZ item = StringRef(0, f.name1);
    bool watched = false;
    for (AdviseLoop& loop : c->loops)
        if (loop.item == item && loop.format == f.format) watched = true;
    // Data for an item and format without an advise loop never reaches the callback; the result
    // stays 0 and the server gets a NACK.
    HDDEDATA result = 0;
    if (watched) {
        HDDEDATA data = DataNew(c->inst, f.data, item, f.format, false);
        result = CallBack(c->inst, XTYP_ADVDATA, f.format, c->hconv, c->topic, item, data, 0, 0);
        DataFree(data);
    }
    StringUnref(0, item);
    // The callback may have ended the conversation, and then there is no socket left to answer on.
    if (c->closed) return;
    Frame r;
    // Only the DDE_FACK bit counts: DDE_FBUSY is 0x4000, has no bit in common with 0x8000 and goes
    // out as a NACK.
    r.type = (result & DDE_FACK) ? kFrameAck : kFrameNack;
    r.id = f.id;
    r.format = f.format;
    r.name1 = f.name1;
    SendFrame(*c, r);
}

void OnReply(const ConnPtr& c, const Frame& f) {
    if (c->wait_id == 0 || f.id != c->wait_id) return;  // late or unknown: dropped
    // The reply has to repeat the format and name of its request. A CONNECT reply may spell the
    // service in another case; the other replies must give the item byte for byte.
    bool fits = ReplyFits(c->wait_type, f.type) && f.format == c->wait_format &&
                (c->wait_type == kFrameConnect ? LowerAscii(f.name1) == LowerAscii(c->wait_item)
                                               : f.name1 == c->wait_item);
    if (!fits) {
        DropConn(c->hconv, "a reply that does not match its request", true);
        return;
    }
    // Cleared at once, so that a second reply with the same id is dropped as late and cannot
    // overwrite the first.
    c->wait_id = 0;
    c->reply_arrived = true;
    c->reply_type = f.type;
    c->reply_data = f.data;
    // An advise loop exists from its ACK on, so that advise data right
    // behind the ACK finds it.
    if (c->wait_type == kFrameAdvStart && f.type == kFrameAck) {
        HSZ item = StringRef(0, f.name1);
        bool known = false;
        for (AdviseLoop& loop : c->loops)
            if (loop.item == item && loop.format == f.format) known = true;
        // A repeated ADVSTART makes no second loop, so the reference just taken is given back. A
        // new loop keeps it until the ACK of its ADVSTOP or DropConn releases it.
        if (known)
            StringUnref(0, item);
        else
            c->loops.push_back(AdviseLoop{item, f.format, c->wait_ack_required, 0});
    }
    if (c->wait_type == kFrameAdvStop && f.type == kFrameAck) {
        for (size_t i = 0; i < c->loops.size(); i++) {
            std::string text;
            StringText(c->loops[i].item, &text);
            if (LowerAscii(text) == LowerAscii(f.name1) && c->loops[i].format == f.format) {
                StringUnref(0, c->loops[i].item);
                c->loops.erase(c->loops.begin() + long(i));
                // Item and format occur at most once in loops, so the first match is enough; the
                // index is also no longer valid for going on after the erase.
                break;
            }
        }
    }
}

}  // namespace

void ClientFrame(const ConnPtr& c, Frame& f) {
    switch (f.type) {
        case kFrameAck:
        case kFrameNack:
        case kFrameData:
            OnReply(c, f);
            break;
        case kFrameAdvData:
            if (c->open)
                OnAdviseData(c, f);
            else
                DropConn(c->hconv, "advise data before the conversation was open", false);
            break;
        case kFrameTerminate:
            // The application hears of this only if the conversation was open: DropConn leaves out
            // XTYP_DISCONNECT for one still waiting on CONNECT.
            DropConn(c->hconv, nullptr, true);
            break;
        default:
            DropConn(c->hconv, "a frame a server does not send", true);
            break;
    }
}

}  // namespace dde

using namespace dde;

HCONV DdeConnect(uint32_t idInst, HSZ hszService, HSZ hszTopic, const CONVCONTEXT* /*pCC*/) {
    Inst* in = FindInst(idInst);
    if (!in) return 0;
    std::string service, topic, path;
    if (!StringText(hszService, &service) || !StringText(hszTopic, &topic) || !IsServiceName(service)) {
        SetError(idInst, DMLERR_INVALIDPARAMETER);
        return 0;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (!ServiceSocketPath(in->dir, in->dir_fd, service, &path) || path.size() >= sizeof addr.sun_path) {
        SetError(idInst, DMLERR_INVALIDPARAMETER);
        return 0;
    }
    memcpy(addr.sun_path, path.data(), path.size());
    size_t own = 0;
    for (auto& entry : conns) own += entry.second->client ? 1 : 0;
    if (own >= kMaxConnections) {
        SetError(idInst, DMLERR_MEMORY_ERROR);
        return 0;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) close(fd);
        SetError(idInst, DMLERR_NO_CONV_ESTABLISHED);
        return 0;
    }
    uint32_t uid = 0;
    if (!PeerCheck(fd, &uid)) {
        Trace("refused the server of %s: it runs as uid %u, not as this user", service.c_str(), unsigned(uid));
        close(fd);
        SetError(idInst, DMLERR_NO_CONV_ESTABLISHED);
        return 0;
    }
    ConnPtr c = NewConn(idInst, fd, true);
    StringKeep(0, hszService);
    StringKeep(0, hszTopic);
    c->service = hszService;
    c->topic = hszTopic;

    Frame f;
    f.type = kFrameConnect;
    f.id = NextId(*c);
    f.name1 = service;
    f.name2 = topic;
    c->wait_id = f.id;
    c->wait_type = kFrameConnect;
    c->wait_format = 0;
    c->wait_item = service;
    SendFrame(*c, f);
    bool answered = WaitReply(c, DdeConnectTimeoutMs);
    if (!answered || c->reply_type != kFrameAck || c->closed) {
        if (!c->closed) DropConn(c->hconv, answered ? nullptr : "no answer to CONNECT", false);
        SetError(idInst, DMLERR_NO_CONV_ESTABLISHED);
        return 0;
    }
    c->open = true;
    c->reply_arrived = false;
    return c->hconv;
}

int DdeDisconnect(HCONV hConv) {
    ConnPtr c = FindConn(hConv);
    if (!c) {
        // The second disconnect of a handle lands here and is still reported to the right
        // instance, as long as the handle is remembered.
        if (uint32_t inst = ConvInstance(hConv)) SetError(inst, DMLERR_NO_CONV_ESTABLISHED);
        return 0;
    }
    EndConn(hConv);
    return 1;
}

HDDEDATA DdeClientTransaction(const uint8_t* pData, uint32_t cbData, HCONV hConv, HSZ hszItem, uint32_t wFmt,
                              uint32_t wType, uint32_t dwTimeout, uint32_t* pdwResult) {
    if (pdwResult) *pdwResult = 0;
    uint32_t inst_id = ConvInstance(hConv);
    Inst* in = FindInst(inst_id);
    if (!in) return 0;
    ConnPtr c = FindConn(hConv);
    if (!c || !c->open) {
        SetError(inst_id, DMLERR_NO_CONV_ESTABLISHED);
        return 0;
    }
    uint8_t type = FrameForType(wType);
    std::string item;
    bool execute = type == kFrameExecute;
    bool with_data = type == kFramePoke || execute;
    // The upper limits come from narrower types further on: the frame carries the format in 16
    // bits, and WaitReply takes the time-out as an int.
    if (!c->client || type == 0 || wFmt == 0 || wFmt > 0xFFFF || dwTimeout == 0 || dwTimeout > INT_MAX ||
        (!execute && !StringText(hszItem, &item)) || (with_data && cbData > kMaxDataSize) ||
        (with_data && cbData > 0 && !pData)) {
        SetError(inst_id, DMLERR_INVALIDPARAMETER);
        return 0;
    }
    // The flag belongs to the instance, not the conversation: a callback run during a wait cannot
    // start a transaction on another conversation either.
    if (in->in_transaction) {
        SetError(inst_id, DMLERR_REENTRANCY);
        return 0;
    }
    // A write has failed or stalled, but the posted drop has not run yet, so the conversation can
    // still be found.
    if (c->broken) {
        SetError(inst_id, DMLERR_SERVER_DIED);
        return 0;
    }

    Frame f;
    f.type = type;
    f.id = NextId(*c);
    f.format = uint16_t(wFmt);
    f.flags = (wType & XTYPF_ACKREQ) ? kFlagAckRequired : 0;
    f.name1 = item;
    if (with_data && cbData > 0) f.data.assign(reinterpret_cast<const char*>(pData), cbData);
    c->wait_id = f.id;
    c->wait_type = type;
    c->wait_format = f.format;
    c->wait_item = item;
    c->wait_ack_required = f.flags != 0;
    c->reply_arrived = false;
    c->reply_data.clear();
    if (!SendFrame(*c, f)) {
        c->wait_id = 0;
        SetError(inst_id, DMLERR_SERVER_DIED);
        return 0;
    }

    // Set only after the last early return above, so that a failed send cannot leave the instance
    // blocked. It is cleared right after the wait, whatever its outcome.
    in->in_transaction = true;
    bool answered = WaitReply(c, int(dwTimeout));
    in = FindInst(inst_id);
    // The instance is looked up again because a callback during the wait may have freed it; the
    // old pointer must not be used. The connection itself is kept alive by c.
    if (!in) return 0;  // the instance ended inside a callback
    in->in_transaction = false;
    c->wait_id = 0;  // a reply from now on is late
    if (!answered) {
        SetError(inst_id, c->closed ? DMLERR_SERVER_DIED : TimeoutError(type));
        return 0;
    }
    c->reply_arrived = false;
    if (c->reply_type == kFrameNack) {
        SetError(inst_id, DMLERR_NOTPROCESSED);
        return 0;
    }
    if (type == kFrameRequest) {
        // An empty reply is still a success: it yields a data handle of size 0, which the caller
        // frees like any other.
        std::string bytes = std::move(c->reply_data);
        return DataNew(inst_id, std::move(bytes), hszItem, wFmt, false);
    }
    return 1;
}
