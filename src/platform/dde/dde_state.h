// Inner state of the DDE library: instances, their services and the
// connections that carry conversations. One thread; every callback may
// change any of it, so callers look objects up again after each callback.
#pragma once

#include "platform/dde/dde.h"
#include "platform/dde/dde_frame.h"
#include "platform/loop/loop.h"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace dde {

struct Service {
    HSZ name = 0;  // a library reference
    int fd = -1;
    platform::WatchId watch = 0;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    bool accept_paused = false;  // out of descriptors: not watched for a while
};

struct Inst {
    uint32_t id = 0;
    PFNCALLBACK callback = nullptr;
    uint32_t options = 0;
    uint32_t last_error = DMLERR_NO_ERROR;
    bool in_transaction = false;
    std::string dir;
    int dir_fd = -1;
    std::vector<Service> services;
};

struct AdviseLoop {
    HSZ item = 0;  // a library reference
    uint16_t format = 0;
    bool ack_required = false;
    uint32_t unacked = 0;  // server: advise data sent and not yet answered
};

struct Conn {
    HCONV hconv = 0;
    uint32_t inst = 0;
    int fd = -1;
    platform::WatchId watch = 0;
    bool client = false;
    bool open = false;    // CONNECT answered with ACK
    bool closed = false;  // dropped; the object lives on only in its holders
    bool broken = false;  // writing failed; a drop is queued
    HSZ service = 0;      // library references
    HSZ topic = 0;
    std::string in;
    std::string out;
    int flush_timer = 0;
    int flush_delay_ms = 1;
    int64_t stalled_since_ms = 0;
    int connect_timer = 0;
    int64_t accepted_ms = 0;  // server: when it was accepted
    int read_depth = 0;  // > 0 while its frames are being dispatched
    uint32_t next_id = 1;

    // Client: the one transaction waited for.
    uint32_t wait_id = 0;
    uint8_t wait_type = 0;
    uint16_t wait_format = 0;
    std::string wait_item;
    bool wait_ack_required = false;
    bool reply_arrived = false;
    uint8_t reply_type = 0;
    std::string reply_data;

    // Client: loops it started; server: loops it serves.
    std::vector<AdviseLoop> loops;
    // Server: advise data ids awaiting their answer, with the item.
    std::map<uint32_t, HSZ> unanswered;
};

using ConnPtr = std::shared_ptr<Conn>;

extern std::map<uint32_t, std::unique_ptr<Inst>> instances;
extern std::map<HCONV, ConnPtr> conns;

constexpr size_t kMaxConnections = 256;  // of each side
constexpr int kAcceptPauseMs = 250;      // out of descriptors: accepting waits this long
constexpr size_t kMaxQueuedOutput = 1 << 20;  // a partner that reads nothing is dropped
constexpr int kStallDropMs = 10000;
constexpr int kConnectFrameMs = 10000;  // an accepted peer must send CONNECT by then
constexpr uint32_t kMaxUnacked = 16;     // per loop with acknowledgement required

Inst* FindInst(uint32_t id);
ConnPtr FindConn(HCONV h);
void SetError(uint32_t inst, uint32_t code);
// The instance a conversation belonged to, also after it ended; 0 if unknown.
uint32_t ConvInstance(HCONV h);

void Trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void TraceFrame(const Conn& c, const char* dir, const Frame& f);
std::string ConnLabel(const Conn& c);

HDDEDATA CallBack(uint32_t inst, uint32_t type, uint32_t fmt, HCONV hconv, HSZ hsz1, HSZ hsz2, HDDEDATA data,
                  uint32_t d1, uint32_t d2);

// Connections.
ConnPtr NewConn(uint32_t inst, int fd, bool client);
bool SendFrame(Conn& c, const Frame& f);
// Closes the connection. why: a trace line, nullptr for a quiet end.
// notify: the own callback gets XTYP_DISCONNECT when the conversation was open.
void DropConn(HCONV h, const char* why, bool notify);
// Sends TERMINATE (unless told not to), writes what is queued (briefly),
// closes without callback.
void EndConn(HCONV h, bool say_terminate = true);
// Reads what has arrived and dispatches whole frames.
void ReadConn(HCONV h);

// Frame handlers by side.
void ServerFrame(const ConnPtr& c, Frame& f);
void ClientFrame(const ConnPtr& c, Frame& f);

// Services.
void UnregisterService(Inst& in, size_t index);

}  // namespace dde
