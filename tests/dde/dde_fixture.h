// Shared pieces of the DDE tests: a fresh namespace directory per test, an
// event loop, recording callbacks, raw socket peers, zarn-dde children.
#pragma once

#include "platform/dde/dde.h"
#include "platform/dde/dde_frame.h"
#include "platform/loop/loop.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// One call of a callback, with its handles read out.
struct CallRecord {
    uint32_t type = 0;
    uint32_t format = 0;
    HCONV conv = 0;
    std::string s1, s2, data;
};

// Two recording callbacks (a server side and a client side); each answers
// through its answer function (0 when none is set).
struct Recorder {
    std::vector<CallRecord> calls;
    std::function<HDDEDATA(const CallRecord&)> answer;
    int Count(uint32_t type) const;
    const CallRecord* Last(uint32_t type) const;
};
extern Recorder server_calls, client_calls;
// What the library reported of dropped or refused connections.
extern std::vector<std::string> trace_lines;
bool Traced(const std::string& text);
HDDEDATA ServerCallback(uint32_t, uint32_t, HCONV, HSZ, HSZ, HDDEDATA, uint32_t, uint32_t);
HDDEDATA ClientCallback(uint32_t, uint32_t, HCONV, HSZ, HSZ, HDDEDATA, uint32_t, uint32_t);

// Waits with the loop dispatching, looking at done() at least every 5 ms.
bool Pump(const std::function<bool()>& done, int timeout_ms);

// A socket peer driven byte by byte by the test.
struct RawPeer {
    int fd = -1;
    ~RawPeer();
    bool Connect(const std::string& path);
    bool Send(const std::string& bytes);
    bool SendFrame(const dde::Frame& f);
    // Reads one whole frame, the loop dispatching meanwhile.
    bool ReadFrame(dde::Frame* f, int timeout_ms);
    // True when the other end has closed (end of stream), within timeout.
    bool WaitClosed(int timeout_ms);
};

// A listening socket at a service's path that answers only what the test says.
struct RawServer {
    int listen_fd = -1;
    RawPeer conn;
    ~RawServer();
    bool Listen(const std::string& path);
    bool Accept(int timeout_ms);
    // Accepts, reads CONNECT and answers ACK.
    bool AcceptConversation(int timeout_ms);
};

class DdeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    uint32_t NewInstance(PFNCALLBACK cb, uint32_t options);
    // A server instance with service name on topic "vud" (recording callback).
    uint32_t NewServer(const std::string& name, uint32_t options = 0);
    HSZ Str(uint32_t inst, const std::string& text);
    HCONV Connect(uint32_t inst, const std::string& service, const std::string& topic);
    HDDEDATA Transact(HCONV conv, uint32_t inst, const std::string& item, uint32_t type, uint32_t timeout_ms = 2000,
                      uint32_t format = CF_TEXT, const std::string& data = "");
    std::string SocketPath(const std::string& name) const { return ns + "/" + name; }
    std::string ZarnDde() const;
    // Waits with the loop dispatching.
    static bool Until(const std::function<bool()>& done, int timeout_ms = 5000);
    static bool StdoutHas(Process& p, const std::string& text, int timeout_ms = 5000);
    static bool StderrHas(Process& p, const std::string& text, int timeout_ms = 5000);

    TempDir tmp;
    std::string ns;
    std::vector<uint32_t> instances;
};
