// zarn-mqtt between a stand-in driver (this program: the server "zarndrv"
// with "rxfile", and the connect-back to the bridge's "txfile", as the
// driver's own code does it) and a real mosquitto broker with TLS, with
// figures in one run:
//   - the exchange's own round trip (advise data and its answer, to a
//     zarn-dde watcher), the floor of the bridge's DDE side;
//   - one MQTT hop between two libmosquitto clients of this program (what
//     mosquitto_pub and mosquitto_sub do, without their start-up), the floor
//     of its broker side;
//   - through the bridge: offer -> acknowledged to the driver (spooled and
//     synced), offer -> at the subscriber, publish -> at the driver, and the
//     whole round trip terminal -> MQTT application -> terminal, against the
//     sum of its floors (two advise round trips, two MQTT hops);
//   - messages per second both ways against the same number of messages
//     over the broker alone;
//   - the spool's cost per message while the broker is away, against one
//     append and fdatasync of the same bytes on the same file system.
// Not measured: the serial line and the driver's own work (see
// bench_latency), a broker on another machine, TLS session set-up.
#include "../tests/mqtt/broker_fixture.h"

#include "platform/dde/dde.h"
#include "platform/loop/loop.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
double Us(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::micro>(b - a).count(); }

double Median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
double P99(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(0.99 * double(v.size())))];
}

// --- the stand-in driver ---
uint32_t server_inst = 0, client_inst = 0;
HSZ h_topic = 0, h_rx = 0;
std::string offered;  // "3" + 16 fields, with its terminator
bool rx_loops = false;
HCONV back_conv = 0;
std::deque<std::pair<std::string, Clock::time_point>> tx_got;  // what arrived on "txfile"

void ConnectBack() {
    HSZ service = DdeCreateStringHandle(client_inst, "zarnuser", 0);
    HSZ topic = DdeCreateStringHandle(client_inst, "vud", 0);
    back_conv = DdeConnect(client_inst, service, topic, nullptr);
    if (back_conv) {
        HSZ item = DdeCreateStringHandle(client_inst, "txfile", 0);
        DdeClientTransaction(nullptr, 0, back_conv, item, CF_TEXT, XTYP_ADVSTART | XTYPF_ACKREQ, 5000, nullptr);
        DdeFreeStringHandle(client_inst, item);
    }
    DdeFreeStringHandle(client_inst, service);
    DdeFreeStringHandle(client_inst, topic);
}

bool connect_back = false;
HDDEDATA ServerCallback(uint32_t type, uint32_t fmt, HCONV, HSZ, HSZ item, HDDEDATA, uint32_t, uint32_t) {
    switch (type) {
        case XTYP_CONNECT: return 1;
        case XTYP_ADVSTART:
            rx_loops = true;
            if (connect_back) platform::LoopPost(ConnectBack);
            return 1;
        case XTYP_ADVREQ:
            return DdeCreateDataHandle(server_inst, reinterpret_cast<const uint8_t*>(offered.data()),
                                       uint32_t(offered.size()), 0, item, fmt, 0);
        case XTYP_ADVSTOP: return 1;
        default: return 0;
    }
}

HDDEDATA ClientCallback(uint32_t type, uint32_t, HCONV, HSZ, HSZ, HDDEDATA data, uint32_t, uint32_t) {
    if (type != XTYP_ADVDATA) return 0;
    uint32_t n = 0;
    const uint8_t* p = DdeAccessData(data, &n);
    tx_got.push_back({std::string(reinterpret_cast<const char*>(p), n ? n - 1 : 0), Clock::now()});
    return DDE_FACK;
}

void Offer(int i) {
    offered = "3\x01" "B" + std::to_string(i) + std::string(15, '\x01') + '\0';
    DdePostAdvise(server_inst, h_topic, h_rx);
}
bool Answered() { return DdeAdviseUnanswered(server_inst, h_topic, h_rx) == 0; }

// --- the MQTT application: two libmosquitto clients on their own threads ---
struct Got {
    std::string topic, payload;
    Clock::time_point at;
};
std::mutex got_mutex;
std::deque<Got> got;
int wake[2];

void OnMessage(mosquitto*, void*, const mosquitto_message* m) {
    Got g{m->topic, std::string(static_cast<const char*>(m->payload), size_t(m->payloadlen)), Clock::now()};
    {
        std::lock_guard<std::mutex> lock(got_mutex);
        got.push_back(std::move(g));
    }
    char c = 1;
    if (write(wake[1], &c, 1) < 0) {
    }
}
std::atomic<int> connected{0};
void OnConnect(mosquitto* m, void* sub, int rc) {
    if (rc == 0 && *static_cast<int*>(sub)) {
        mosquitto_subscribe(m, nullptr, "bench/site/terminal/+/rx", 1);
        mosquitto_subscribe(m, nullptr, "floor/#", 1);
    }
    if (rc == 0) connected++;
}

mosquitto* Client(const TestBroker& b, const char* id, bool sub) {
    // Never a null user pointer: libmosquitto would pass the client itself.
    static int subscriber = 1, publisher = 0;
    // The subscriber keeps its session: what comes while the broker restarts waits for it.
    mosquitto* m = mosquitto_new(id, !sub, sub ? &subscriber : &publisher);
    mosquitto_username_pw_set(m, TestBroker::kUser, TestBroker::kPassword);
    mosquitto_tls_set(m, b.ca().c_str(), nullptr, nullptr, nullptr, nullptr);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(m, OnConnect);
    mosquitto_message_callback_set(m, OnMessage);
    mosquitto_connect(m, "127.0.0.1", b.port(), 30);
    mosquitto_loop_start(m);
    return m;
}

// Waits (the loop dispatching) for a message whose topic starts with prefix.
bool TakeGot(const std::string& prefix, Got* out, int timeout_ms = 10000) {
    return platform::WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(got_mutex);
            for (auto it = got.begin(); it != got.end(); ++it)
                if (it->topic.compare(0, prefix.size(), prefix) == 0) {
                    *out = *it;
                    got.erase(it);
                    return true;
                }
            return false;
        },
        timeout_ms);
}

void Publish(mosquitto* m, const std::string& topic, const std::string& payload) {
    mosquitto_publish(m, nullptr, topic.c_str(), int(payload.size()), payload.data(), 1, false);
}

bool TakeTx(Clock::time_point* at, int timeout_ms = 10000) {
    if (!platform::WaitUntil([] { return !tx_got.empty(); }, timeout_ms)) return false;
    *at = tx_got.front().second;
    tx_got.pop_front();
    return true;
}

void Row(const char* what, const std::vector<double>& v) {
    std::printf("  %-52s median %9.1f us   p99 %9.1f us\n", what, Median(v), P99(v));
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(50, atoi(argv[1])) : 400;
    std::string missing;
    if (!MqttToolsInstalled(&missing)) {
        std::printf("bench_mqtt_bridge: not run: %s missing (scripts/setup.sh installs them)\n", missing.c_str());
        return 0;
    }
    TestBroker broker;
    std::string why;
    if (!broker.Setup(&why) || !broker.Start(&why)) {
        std::fprintf(stderr, "bench_mqtt_bridge: %s\n", why.c_str());
        return 1;
    }
    TempDir dir;
    std::string dde = dir.file("dde");
    setenv("ZARN_DDE_DIR", dde.c_str(), 1);
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    platform::LoopInit(argc, argv);
    platform::WatchFd(wake[0], [] {
        char buf[256];
        while (read(wake[0], buf, sizeof buf) > 0) {
        }
    });
    DdeInitialize(&server_inst, ServerCallback, CBF_FAIL_POKES | CBF_FAIL_EXECUTES, 0);
    DdeInitialize(&client_inst, ClientCallback, APPCMD_CLIENTONLY, 0);
    HSZ service = DdeCreateStringHandle(server_inst, "zarndrv", 0);
    h_topic = DdeCreateStringHandle(server_inst, "vud", 0);
    h_rx = DdeCreateStringHandle(server_inst, "rxfile", 0);
    DdeNameService(server_inst, service, 0, DNS_REGISTER);

    mosquitto_lib_init();
    mosquitto* sub = Client(broker, "bench-sub", true);
    mosquitto* pub = Client(broker, "bench-pub", false);
    platform::WaitUntil([] { return connected == 2; }, 10000);
    platform::WaitUntil([] { return false; }, 300);  // the subscriptions stand

    std::printf("bench_mqtt_bridge: %d rounds each, TLS to mosquitto on loopback\n", rounds);
    // Floors: the exchange's own round trip, and one MQTT hop.
    std::vector<double> dde_rt, hop, hop_rt;
    {
        Process watcher(BuiltProgram("tools/zarn-dde"), {"watch", "zarndrv", "vud", "rxfile", "--quiet"}, dir.path());
        platform::WaitUntil([] { return rx_loops; }, 5000);
        for (int i = 0; i < rounds; i++) {
            auto t0 = Clock::now();
            Offer(i);
            platform::WaitUntil(Answered, 5000);
            dde_rt.push_back(Us(t0, Clock::now()));
        }
    }
    for (int i = 0; i < rounds; i++) {
        Got g;
        auto t0 = Clock::now();
        Publish(pub, "floor/ping", "{\"n\":" + std::to_string(i) + "}");
        if (!TakeGot("floor/ping", &g)) break;
        hop.push_back(Us(t0, g.at));
        Publish(pub, "floor/pong", "{\"text\":\"T\"}");
        if (!TakeGot("floor/pong", &g)) break;
        hop_rt.push_back(Us(t0, g.at));
    }

    // The bridge.
    rx_loops = false;
    connect_back = true;
    WriteFileBytes(dir.file("bridge.conf"),
                   BridgeConf(broker, dir.file("spool"), dir.file("bridge.pass"), "site = site\ntopic_prefix = bench\n"));
    Process bridge(BuiltProgram("tools/zarn-mqtt"), {"-c", dir.file("bridge.conf")}, dir.path(), {"ZARN_DDE_DIR=" + dde});
    if (!bridge.WaitForStderr("connected to broker", 10000) || !platform::WaitUntil([] { return back_conv != 0; }, 10000)) {
        std::fprintf(stderr, "bench_mqtt_bridge: the bridge did not come up:\n%s\n", bridge.Stderr().c_str());
        return 1;
    }
    platform::WaitUntil([] { return false; }, 300);
    std::vector<double> acked, to_sub, to_drv, round_trip;
    int n = 0;
    for (int i = 0; i < rounds; i++, n++) {
        Got g;
        Clock::time_point t0 = Clock::now(), t_tx;
        Offer(n);
        platform::WaitUntil(Answered, 5000);
        acked.push_back(Us(t0, Clock::now()));
        if (!TakeGot("bench/site/terminal/03/rx", &g)) break;
        to_sub.push_back(Us(t0, g.at));
        auto t1 = Clock::now();
        Publish(pub, "bench/site/terminal/03/tx", "{\"text\":\"T" + std::to_string(i) + "\"}");
        if (!TakeTx(&t_tx)) break;
        to_drv.push_back(Us(t1, t_tx));
        round_trip.push_back(Us(t0, t_tx));
    }
    // Throughput: the driver's side offers while fewer than 16 wait (its
    // library's limit); the application publishes all at once.
    auto t0 = Clock::now();
    int received = 0;
    for (int i = 0; i < rounds; i++, n++) {
        platform::WaitUntil([] { return DdeAdviseUnanswered(server_inst, h_topic, h_rx) < 16; }, 5000);
        Offer(n);
    }
    Got g;
    while (received < rounds && TakeGot("bench/site/terminal/03/rx", &g)) received++;
    double rx_rate = received / (Us(t0, Clock::now()) / 1e6);
    t0 = Clock::now();
    for (int i = 0; i < rounds; i++) Publish(pub, "bench/site/terminal/03/tx", "{\"text\":\"U" + std::to_string(i) + "\"}");
    int delivered = 0;
    Clock::time_point at;
    while (delivered < rounds && TakeTx(&at)) delivered++;
    double tx_rate = delivered / (Us(t0, Clock::now()) / 1e6);
    t0 = Clock::now();
    for (int i = 0; i < rounds; i++) Publish(pub, "floor/bulk", "{\"n\":" + std::to_string(i) + "}");
    int floor_got = 0;
    while (floor_got < rounds && TakeGot("floor/bulk", &g)) floor_got++;
    double floor_rate = floor_got / (Us(t0, Clock::now()) / 1e6);

    // The broker away: the spool keeps every message (synced) before the
    // driver hears "taken".
    broker.Stop();
    bridge.WaitForStderr("retrying", 10000);
    std::vector<double> spooled, sync_floor;
    std::string probe = dir.file("spool/floor");
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::string record(8 + 26 + offered.size(), 'x');
    for (int i = 0; i < rounds; i++, n++) {
        auto s0 = Clock::now();
        Offer(n);
        platform::WaitUntil(Answered, 5000);
        spooled.push_back(Us(s0, Clock::now()));
        s0 = Clock::now();
        if (write(fd, record.data(), record.size()) < 0 || fdatasync(fd) != 0) break;
        sync_floor.push_back(Us(s0, Clock::now()));
    }
    close(fd);
    broker.Start(&why);
    t0 = Clock::now();
    int drained = 0;
    while (drained < rounds && TakeGot("bench/site/terminal/03/rx", &g, 20000)) drained++;
    double drain_rate = drained / (Us(t0, Clock::now()) / 1e6);

    std::printf("floors:\n");
    Row("DDE advise round trip (to zarn-dde watch)", dde_rt);
    Row("one MQTT hop (libmosquitto publish -> subscriber)", hop);
    Row("two MQTT hops (ping, then pong)", hop_rt);
    std::printf("through the bridge:\n");
    Row("offer -> acknowledged to the driver (spooled, synced)", acked);
    Row("offer -> at the subscriber", to_sub);
    Row("publish -> at the driver", to_drv);
    Row("round trip terminal -> application -> terminal", round_trip);
    double floor_rt = 2 * Median(dde_rt) + Median(hop_rt);
    std::printf("  round trip over its floor (2 DDE round trips + 2 hops = %.1f us): ratio %.2f, added %.1f us\n",
                floor_rt, Median(round_trip) / floor_rt, Median(round_trip) - floor_rt);
    std::printf("  offer -> subscriber over DDE + one hop: ratio %.2f, added %.1f us\n",
                Median(to_sub) / (Median(dde_rt) + Median(hop)), Median(to_sub) - Median(dde_rt) - Median(hop));
    std::printf("  publish -> driver over one hop + DDE: ratio %.2f, added %.1f us\n",
                Median(to_drv) / (Median(dde_rt) + Median(hop)), Median(to_drv) - Median(dde_rt) - Median(hop));
    std::printf("messages per second (%d messages):\n", rounds);
    std::printf("  broker alone (publish all, QoS 1)        %9.0f /s\n", floor_rate);
    std::printf("  terminal -> subscriber through the bridge %9.0f /s   ratio %.2f\n", rx_rate, rx_rate / floor_rate);
    std::printf("  publisher -> driver through the bridge    %9.0f /s   ratio %.2f\n", tx_rate, tx_rate / floor_rate);
    std::printf("the broker away:\n");
    Row("offer -> acknowledged, spooled (synced)", spooled);
    Row("floor: append + fdatasync of the same bytes", sync_floor);
    std::printf("  spool cost per message over the DDE round trip: %.1f us; over append+fdatasync: ratio %.2f\n",
                Median(spooled) - Median(dde_rt), (Median(spooled) - Median(dde_rt)) / Median(sync_floor));
    std::printf("  the spool published when the broker came back: %d messages, %.0f /s (from the broker's start, reconnection included)\n", drained, drain_rate);
    bool ok = received == rounds && delivered == rounds && drained == rounds && round_trip.size() == size_t(rounds);
    if (!ok) std::fprintf(stderr, "bench_mqtt_bridge: messages missing (%d %d %d)\n%s\n", received, delivered, drained, bridge.Stderr().c_str());
    bridge.Signal(SIGTERM);
    bridge.Wait(10000);
    mosquitto_loop_stop(sub, true);
    mosquitto_loop_stop(pub, true);
    return ok ? 0 : 1;
}
