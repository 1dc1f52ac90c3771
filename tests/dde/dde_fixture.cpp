/*
 * Supports the DDE tests: it records what the library calls back, keeps the event loop turning
 * while a test waits, and plays a partner over a bare Unix socket. Both callbacks store the call
 * in a global recorder, whose answer function then chooses the return value. The timed waits here
 * go through Pump, so callbacks of in-process instances run while a test or a raw peer waits.
 * SetUp has to come first, since it starts the loop, names the namespace directory and empties the
 * state that tests share.
 */
#include "dde_fixture.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>

Recorder server_calls, client_calls;
std::vector<std::string> trace_lines;

bool Traced(const std::string& text) {
    for (const std::string& line : trace_lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

int Recorder::Count(uint32_t type) const {
    int n = 0;
    // The comparison is evaluated first, so a matching call adds 1 and any other adds 0.
    for (const CallRecord& c : calls) n += c.type == type;
    return n;
}

const CallRecord* Recorder::Last(uint32_t type) const {
    // The index is tested before it is lowered, so the body sees size - 1 down to 0 and an empty
    // list skips it. The pointer returned is good only until the next call is recorded, which may
    // move the vector.
    for (size_t i = calls.size(); i-- > 0;)
        if (calls[i].type == type) return &calls[i];
    return nullptr;
}

namespace {

// Any live instance reads any handle.
uint32_t query_inst = 0;

// Handle 0 keeps the initial empty string, so a callback without a name records an empty text.
std::string HszText(HSZ h) {
    char buf[300] = "";
    if (h) DdeQueryString(query_inst, h, buf, sizeof buf, 0);
    return buf;
}

HDDEDATA Record(Recorder& r, uint32_t type, uint32_t fmt, HCONV conv, HSZ hsz1, HSZ hsz2, HDDEDATA data) {
    CallRecord c;
    c.type = type;
    c.format = fmt;
    c.conv = conv;
    c.s1 = HszText(hsz1);
    c.s2 = HszText(hsz2);
    uint32_t size = 0;
    // The bytes are copied because a data handle passed to a callback is not valid after it
    // returns, while tests look at the record later.
    if (const uint8_t* bytes = DdeAccessData(data, &size)) c.data.assign(reinterpret_cast<const char*>(bytes), size);
    // Stored before the answer runs, so the answer already finds this call counted. The answer
    // gets the local copy, which stays put even if a nested callback grows the vector.
    r.calls.push_back(c);
    return r.answer ? r.answer(c) : 0;
}

// The loop is started once per process, while SetUp runs for every test.
bool loop_started = false;

void RecordTrace(const char* line) { trace_lines.push_back(line); }

}  // namespace

bool Pump(const std::function<bool()>& done, int timeout_ms) {
    // A ticker wakes the loop, so that conditions outside it (a child's
    // output, a raw socket) are looked at often.
    int ticker = 0;
    // Each timer fires once and arms the next, and ticker follows the id of the newest one.
    std::function<void()> tick = [&] { ticker = platform::LoopAfter(5, tick); };
    ticker = platform::LoopAfter(5, tick);
    bool ok = platform::WaitUntil(done, timeout_ms);
    // The pending timer refers to locals of this function, so it must be cancelled before they go
    // out of scope.
    platform::CancelOnce(ticker);
    return ok;
}

HDDEDATA ServerCallback(uint32_t type, uint32_t fmt, HCONV conv, HSZ hsz1, HSZ hsz2, HDDEDATA data, uint32_t,
                        uint32_t) {
    return Record(server_calls, type, fmt, conv, hsz1, hsz2, data);
}

HDDEDATA ClientCallback(uint32_t type, uint32_t fmt, HCONV conv, HSZ hsz1, HSZ hsz2, HDDEDATA data, uint32_t,
                        uint32_t) {
    return Record(client_calls, type, fmt, conv, hsz1, hsz2, data);
}

RawPeer::~RawPeer() {
    if (fd >= 0) close(fd);
}

bool RawPeer::Connect(const std::string& path) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    return connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool RawPeer::Send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test program. A partly sent buffer counts as failure.
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

bool RawPeer::SendFrame(const dde::Frame& f) {
    std::string bytes;
    return dde::EncodeFrame(f, &bytes) && Send(bytes);
}

bool RawPeer::ReadFrame(dde::Frame* f, int timeout_ms) {
    std::string in;
    bool got = false, failed = false;
    Pump(
        [&] {
            pollfd p{fd, POLLIN, 0};
            while (poll(&p, 1, 0) == 1) {
                char c;
                // Taking one byte at a time leaves any following frame in the socket for the next
                // call. End of stream or an error ends the wait at once.
                if (recv(fd, &c, 1, 0) != 1) {
                    failed = true;
                    return true;
                }
                in.push_back(c);
                size_t used = 0;
                const char* why = nullptr;
                // Any result but kDecoded just reads on, so a malformed frame ends in a time-out
                // or at the end of the stream.
                if (dde::DecodeFrame(in.data(), in.size(), f, &used, &why) == dde::kDecoded) {
                    got = true;
                    return true;
                }
            }
            return false;
        },
        timeout_ms);
    return got && !failed;
}

bool RawPeer::WaitClosed(int timeout_ms) {
    bool closed = false;
    Pump(
        [&] {
            pollfd p{fd, POLLIN, 0};
            while (poll(&p, 1, 0) == 1) {
                char buf[4096];
                ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                // Data still queued is read and thrown away to reach the end of stream behind it.
                // An error such as a reset counts as closed too.
                if (n <= 0) {
                    closed = true;
                    return true;
                }
            }
            return false;
        },
        timeout_ms);
    return closed;
}

RawServer::~RawServer() {
    if (listen_fd >= 0) close(listen_fd);
}

bool RawServer::Listen(const std::string& path) {
    listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // bind creates the socket file, so the namespace directory must exist already; tests make an
    // instance first for that.
    return bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(listen_fd, 8) == 0;
}

bool RawServer::Accept(int timeout_ms) {
    Pump(
        [&] {
            pollfd p{listen_fd, POLLIN, 0};
            // Looking before accepting keeps accept4 from blocking the loop while no peer has
            // connected.
            if (poll(&p, 1, 0) != 1) return false;
            conn.fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            return true;
        },
        timeout_ms);
    return conn.fd >= 0;
}

bool RawServer::AcceptConversation(int timeout_ms) {
    dde::Frame f;
    // The time-out applies to each of the two steps, so the whole may take twice as long.
    if (!Accept(timeout_ms) || !conn.ReadFrame(&f, timeout_ms) || f.type != dde::kFrameConnect) return false;
    dde::Frame ack;
    ack.type = dde::kFrameAck;
    ack.id = f.id;
    ack.name1 = f.name1;
    return conn.SendFrame(ack);
}

void DdeTest::SetUp() {
    if (!loop_started) {
        static int argc = 1;
        static char name[] = "test_dde";
        static char* argv[] = {name, nullptr};
        platform::LoopInit(argc, argv);
        loop_started = true;
    }
    ns = tmp.path() + "/ns";
    setenv("ZARN_DDE_DIR", ns.c_str(), 1);
    DdeSetPeerUidSource(nullptr);
    DdeSetTrace(RecordTrace);
    trace_lines.clear();
    DdeConnectTimeoutMs = 5000;
    // A new recorder also drops the last test's answer function, whose captured variables are
    // gone.
    server_calls = Recorder();
    client_calls = Recorder();
}

void DdeTest::TearDown() {
    for (uint32_t inst : instances) DdeUninitialize(inst);
    DdeSetPeerUidSource(nullptr);
    server_calls = Recorder();
    client_calls = Recorder();
}

uint32_t DdeTest::NewInstance(PFNCALLBACK cb, uint32_t options) {
    uint32_t inst = 0;
    EXPECT_EQ(DdeInitialize(&inst, cb, options, 0), DMLERR_NO_ERROR);
    instances.push_back(inst);
    // Handle texts are read through the newest instance.
    query_inst = inst;
    return inst;
}

uint32_t DdeTest::NewServer(const std::string& name, uint32_t options) {
    uint32_t inst = NewInstance(ServerCallback, options);
    server_calls.answer = [](const CallRecord& c) -> HDDEDATA {
        return c.type == XTYP_CONNECT && strcasecmp(c.s1.c_str(), "vud") == 0 ? 1 : 0;
    };
    HSZ service = Str(inst, name);
    EXPECT_NE(DdeNameService(inst, service, 0, DNS_REGISTER), 0u);
    return inst;
}

HSZ DdeTest::Str(uint32_t inst, const std::string& text) { return DdeCreateStringHandle(inst, text.c_str(), 0); }

HCONV DdeTest::Connect(uint32_t inst, const std::string& service, const std::string& topic) {
    return DdeConnect(inst, Str(inst, service), Str(inst, topic), nullptr);
}

HDDEDATA DdeTest::Transact(HCONV conv, uint32_t inst, const std::string& item, uint32_t type, uint32_t timeout_ms,
                           uint32_t format, const std::string& data) {
    // An empty item becomes handle 0, as for XTYP_EXECUTE, which names no item.
    HSZ h = item.empty() ? 0 : Str(inst, item);
    HDDEDATA r = DdeClientTransaction(reinterpret_cast<const uint8_t*>(data.data()), uint32_t(data.size()), conv, h,
                                      format, type, timeout_ms, nullptr);
    if (h) DdeFreeStringHandle(inst, h);
    return r;
}

std::string DdeTest::ZarnDde() const { return BuiltProgram("tools/zarn-dde"); }

bool DdeTest::Until(const std::function<bool()>& done, int timeout_ms) { return Pump(done, timeout_ms); }

bool DdeTest::StdoutHas(Process& p, const std::string& text, int timeout_ms) {
    // An empty text is found at position 0, so such a wait succeeds at once.
    return Until([&] { return p.Stdout().find(text) != std::string::npos; }, timeout_ms);
}

bool DdeTest::StderrHas(Process& p, const std::string& text, int timeout_ms) {
    return Until([&] { return p.Stderr().find(text) != std::string::npos; }, timeout_ms);
}
