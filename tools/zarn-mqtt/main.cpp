// zarn-mqtt: the site's PC application on the DDE exchange, and an MQTT
// client of the plant's broker. Terminal messages go to
// PREFIX/SITE/terminal/NN/rx through the spool; messages on
// PREFIX/SITE/terminal/NN/tx go to the terminals; PREFIX/SITE/status holds
// the status file as zarn-status --json shows it; PREFIX/SITE/bridge is the
// bridge's presence, with its last will.
#include "bridge_config.h"
#include "broker.h"
#include "exchange.h"
#include "payload.h"
#include "spool.h"
#include "zarn-status/status_view.h"

#include "platform/loop/loop.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace {

const char kUsage[] =
    "Usage: zarn-mqtt [-c FILE] [--check]\n"
    "The site's PC application on the zarndrv DDE exchange, bridged to an MQTT broker.\n"
    "  -c FILE   the configuration (default zarn-mqtt.conf in the working directory)\n"
    "  --check   read the configuration and the spool, say what they hold, and end\n"
    "See zarn-mqtt(1).\n";

// Publications the broker has not acknowledged yet, at most.
constexpr size_t kWindow = 16;
// Longest message the driver takes for a terminal, after the terminal digit.
constexpr size_t kMaxTx = 764;

void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* fmt, ...) {
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "zarn-mqtt: %s\n", line);
}

int64_t WallMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

struct Bridge {
    BridgeConfig cfg;
    Spool spool;
    Broker broker;
    uint64_t connection = 0;  // the broker connection we publish on; 0 none
    std::map<int, uint64_t> inflight;  // message id -> spool id
    std::set<uint64_t> inflight_ids;
    std::string last_failure;
    bool answered_since_offer = false;  // a message went to a terminal since the last offer
    bool told_driver_away = false;
    bool quiet_reconnect = false;  // the connection ended for a message the driver did not take
    // The status topic.
    std::string status_sig, status_sent;
    uint64_t status_connection = 0;
    bool status_error_told = false;
    platform::WatchId watch = 0;
    bool ending = false;
};

Bridge B;

std::string Presence(bool online) {
    return std::string("{\"online\":") + (online ? "true" : "false") +
           ",\"driver\":" + (online && exchange::DriverPresent() ? "true" : "false") +
           ",\"client_id\":" + JsonBytes(B.cfg.client_id) + ",\"time\":\"" + IsoTime(WallMs()) + "\"}";
}

void PublishPresence() {
    if (B.connection) B.broker.Publish(B.connection, B.cfg.Topic("bridge"), Presence(true), true);
}

// Publishes the spool's messages in order, up to the window.
void Pump() {
    if (!B.connection) return;
    for (const SpooledMessage& m : B.spool.pending()) {
        if (B.inflight_ids.count(m.id)) continue;
        if (B.inflight.size() >= kWindow) break;
        bool dup = m.sent;
        // Noted first: a copy after a crash here is flagged, never unflagged.
        B.spool.MarkSent(m.id);
        char topic[32];
        std::snprintf(topic, sizeof topic, "terminal/%02d/rx", m.terminal);
        int mid = B.broker.Publish(B.connection, B.cfg.Topic(topic), RxPayload(B.cfg.site, m, dup), false);
        if (mid < 0) break;
        B.inflight[mid] = m.id;
        B.inflight_ids.insert(m.id);
    }
}

// The status file as zarn-status --json shows it, republished when it
// changes and on every new connection (retained).
void CheckStatus() {
    if (B.connection) {
        struct stat st;
        std::string sig;
        if (stat(B.cfg.status_file.c_str(), &st) == 0)
            sig = std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
                  std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (sig != B.status_sig || B.status_connection != B.connection) {
            StatusView view;
            std::string why;
            if (ReadStatusView(B.cfg.status_file, &view, &why)) {
                ApplyGroups(&view);
                std::string json = StatusJson(view, false);
                if (json != B.status_sent || B.status_connection != B.connection) {
                    if (B.broker.Publish(B.connection, B.cfg.Topic("status"), json, true) >= 0) {
                        B.status_sent = json;
                        B.status_connection = B.connection;
                        B.status_sig = sig;
                    }
                } else {
                    B.status_sig = sig;
                }
                B.status_error_told = false;
            } else if (!B.status_error_told) {
                Log("status not published: %s", why.c_str());
                B.status_error_told = true;
                B.status_sig = sig;
            }
        }
    }
    platform::LoopAfter(B.cfg.status_interval_ms, CheckStatus);
}

bool OnTerminalMessage(const std::string& data) {
    if (data.empty() || uint8_t(data[0]) < '0' || uint8_t(data[0]) >= '0' + Spool::kTerminals) {
        Log("advise data on rxfile without a terminal number dropped (%zu bytes)", data.size());
        return true;
    }
    // The driver offers its last message again while no answer has gone to
    // any terminal (its reply watchdog); that copy is not a new message.
    if (!B.answered_since_offer && data == B.spool.last_bytes()) return true;
    // A message for the debugger reaches "rxfile" only as such a re-offer.
    if (data.compare(1, 4, "\x01Y.\x01") == 0) return true;
    int terminal = uint8_t(data[0]) - '0';
    std::string why;
    if (!B.spool.Add(terminal, data.substr(1), WallMs(), &why)) {
        Log("message of terminal %02d refused to the driver: the spool cannot keep it: %s", terminal, why.c_str());
        return false;
    }
    B.answered_since_offer = false;
    Pump();
    return true;
}

// "PREFIX/SITE/terminal/NN/tx" -> NN; -1 for anything else.
int TxTerminal(const std::string& topic) {
    std::string head = B.cfg.Topic("terminal/");
    if (topic.size() != head.size() + 5 || topic.compare(0, head.size(), head) != 0 ||
        topic.compare(head.size() + 2, 3, "/tx") != 0)
        return -1;
    char a = topic[head.size()], b = topic[head.size() + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
    int n = (a - '0') * 10 + (b - '0');
    return n < Spool::kTerminals ? n : -1;
}

// A message from the broker for a terminal: taken by the driver, or left
// with the broker, or refused for good (acknowledged, logged, dropped).
void OnBrokerMessage(const BrokerEvent& e) {
    int terminal = TxTerminal(e.text);
    std::string bytes, why;
    bool ok = terminal >= 0 && TxBytes(e.payload, &bytes, &why);
    if (terminal < 0) why = "not a terminal's tx topic";
    if (ok && bytes.size() > kMaxTx) {
        ok = false;
        why = std::to_string(bytes.size()) + " bytes, the driver takes at most " + std::to_string(kMaxTx);
    }
    if (ok)
        for (char c : bytes)
            if (c == 0 || c == 0x0D || c == 0x15 || c == 0x1E) {
                ok = false;
                char b[80];
                std::snprintf(b, sizeof b, "holds the byte 0x%02X, which a terminal message cannot carry", uint8_t(c));
                why = b;
                break;
            }
    if (!ok) {
        Log("message on %s dropped: %s", e.text.c_str(), why.c_str());
        B.broker.Resolve(true);
        return;
    }
    if (!exchange::DriverPresent()) {
        if (!B.told_driver_away) Log("the driver is not there: messages for the terminals wait at the broker");
        B.told_driver_away = true;
        B.broker.Resolve(false);
        return;
    }
    bool taken = exchange::Deliver(std::string(1, char('0' + terminal)) + bytes);
    if (taken) B.answered_since_offer = true;
    else Log("the driver did not take the message for terminal %02d: it waits at the broker", terminal);
    B.broker.Resolve(taken);
}

void OnBrokerEvents() {
    for (const BrokerEvent& e : B.broker.TakeEvents()) {
        switch (e.kind) {
            case BrokerEvent::Connected:
                B.connection = e.connection;
                B.inflight.clear();
                B.inflight_ids.clear();
                if (B.quiet_reconnect && B.last_failure.empty()) {
                    B.quiet_reconnect = false;
                    PublishPresence();
                    Pump();
                    break;
                }
                B.quiet_reconnect = false;
                B.last_failure.clear();
                Log("connected to broker %s:%d over %s as %s; %zu spooled messages to publish", B.cfg.host.c_str(),
                    B.cfg.port, B.cfg.tls ? "TLS" : "plain TCP", B.cfg.client_id.c_str(), B.spool.pending().size());
                PublishPresence();
                Pump();
                break;
            case BrokerEvent::Failed:
            case BrokerEvent::Lost:
                if (e.connection == B.connection || B.connection == 0) {
                    B.connection = 0;
                    B.inflight.clear();
                    B.inflight_ids.clear();
                }
                // Left for the broker to deliver again: said once already.
                if (e.held) {
                    B.quiet_reconnect = true;
                    break;
                }
                // One line for each new reason; the retries go on quietly.
                if (e.text != B.last_failure)
                    Log("%s; retrying (every %d to %d ms), terminal messages are spooled meanwhile", e.text.c_str(),
                        B.cfg.retry_min_ms, B.cfg.retry_max_ms);
                B.last_failure = e.text;
                break;
            case BrokerEvent::PubAck: {
                if (e.connection != B.connection) break;
                auto it = B.inflight.find(e.mid);
                if (it == B.inflight.end()) break;  // presence or status
                B.inflight_ids.erase(it->second);
                B.spool.MarkDone(it->second);
                B.inflight.erase(it);
                Pump();
                break;
            }
            case BrokerEvent::Message:
                OnBrokerMessage(e);
                break;
        }
    }
}

void OnDriver(bool present) {
    Log(present ? "the driver is connected" : "the driver is gone; waiting for it");
    if (present) {
        B.told_driver_away = false;
        // Messages left at the broker while it was away come at once.
        B.broker.RetryNow();
    }
    PublishPresence();
}

void End() {
    if (B.ending) return;
    B.ending = true;
    exchange::Close();
    if (B.connection) B.broker.Publish(B.connection, B.cfg.Topic("bridge"), Presence(false), true);
    B.broker.Stop();
    platform::PostQuitMessage(0);
}

}  // namespace

int main(int argc, char** argv) {
    std::string config_path = "zarn-mqtt.conf";
    bool check = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-c" && i + 1 < argc) {
            config_path = argv[++i];
        } else if (a == "--check") {
            check = true;
        } else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fputs(kUsage, stderr);
            return 1;
        }
    }
    setvbuf(stderr, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    std::string why;
    if (!ReadBridgeConfig(config_path, &B.cfg, &why)) {
        Log("%s", why.c_str());
        return 2;
    }
    if (!B.spool.Open(B.cfg.spool_dir, &why)) {
        Log("spool: %s", why.c_str());
        return 2;
    }
    if (check) {
        std::printf("broker %s:%d over %s, client id %s, topics %s\nspool %s: %zu messages not yet published\n",
                    B.cfg.host.c_str(), B.cfg.port, B.cfg.tls ? "TLS" : "plain TCP", B.cfg.client_id.c_str(),
                    B.cfg.Topic("...").c_str(), B.cfg.spool_dir.c_str(), B.spool.pending().size());
        return 0;
    }
    if (!B.cfg.tls)
        Log("plain TCP to broker %s:%d, as the configuration says (mqtt://): nothing is encrypted and the broker "
            "is not authenticated",
            B.cfg.host.c_str(), B.cfg.port);
    platform::LoopInit(argc, argv);
    if (!exchange::Open(B.cfg.service, B.cfg.dde_timeout_ms, OnTerminalMessage, OnDriver, &why)) {
        Log("%s", why.c_str());
        return 3;
    }
    std::string will = "{\"online\":false,\"driver\":false,\"client_id\":" + JsonBytes(B.cfg.client_id) + "}";
    if (!B.broker.Start(B.cfg, B.cfg.Topic("bridge"), will, &why)) {
        Log("%s", why.c_str());
        return 3;
    }
    B.watch = platform::WatchFd(B.broker.event_fd(), OnBrokerEvents);
    platform::OnTerminateSignal(End);
    Log("serving %s for the driver; %zu spooled messages from before", B.cfg.service.c_str(),
        B.spool.pending().size());
    exchange::KeepAttached(1000);
    CheckStatus();
    int code = platform::LoopRun();
    if (!B.ending) End();
    return code;
}
