// zarn-mqtt between a real driver (zarnsim's terminals on a pseudo-terminal)
// and a real mosquitto broker with TLS and a password file; the test's own
// mosquitto_sub takes every terminal message and its mosquitto_pub answers,
// so zarnsim checks byte for byte what came back to each terminal.
#include "broker_fixture.h"
#include "e2e/site.h"
#include "util/little_endian.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace {

constexpr const char* kRxTopics = "plant/zarn/site1/terminal/+/rx";

// Messages the bridge has published that the broker has not acknowledged
// yet, as its spool tells them ('S' noted, no 'D' since): a bridge killed
// now leaves copies to send again.
size_t PublishedUnacknowledged(const std::string& spool_log) {
    std::string all = ReadFileBytes(spool_log);
    const auto* b = reinterpret_cast<const unsigned char*>(all.data());
    std::set<uint64_t> out;
    for (size_t at = 0; at + 8 <= all.size();) {
        uint32_t len = zarn::util::GetLe32(b + at);
        if (len < 9 || at + 8 + len > all.size()) break;
        char kind = char(b[at + 8]);
        uint64_t id = zarn::util::GetLe64(b + at + 9);
        if (kind == 'S') out.insert(id);
        if (kind == 'D') out.erase(id);
        at += 8 + len;
    }
    return out.size();
}

void Nap() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

std::string Encode64(const std::string& bytes) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) v |= uint8_t(bytes[i + 2]);
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? a[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? a[v & 63] : '=';
    }
    return out;
}

// Bytes as a JSON string of their Latin-1 characters, the other form a
// publisher may use.
std::string Latin1Json(const std::string& bytes) {
    std::string out = "\"";
    for (char ch : bytes) {
        unsigned c = uint8_t(ch);
        if (c == '"' || c == '\\') out += '\\', out += char(c);
        else if (c < 0x80) out += char(c);
        else out += char(0xC0 | (c >> 6)), out += char(0x80 | (c & 0x3F));
    }
    return out + "\"";
}

// "<e9>" forms of zarnsim's scenarios turned into bytes.
std::string Bytes(const std::string& visible) {
    std::string out;
    for (size_t i = 0; i < visible.size(); i++) {
        if (visible[i] == '<' && i + 3 < visible.size() && visible[i + 3] == '>') {
            out += char(std::stoi(visible.substr(i + 1, 2), nullptr, 16));
            i += 3;
        } else {
            out += visible[i];
        }
    }
    return out;
}

struct RxMessage {
    int terminal = -1;
    uint64_t seq = 0;
    int mid = 0;  // the broker's packet id for its delivery to the subscriber
    bool dup = false;
    std::string data;     // the exact bytes after the terminal digit
    std::string payload;  // as published
};

// The site, the broker, the bridge and the test's subscriber and answers.
class Plant {
public:
    bool Start(const std::string& scenario, const std::vector<std::string>& sim_args, std::string* why) {
        if (!broker.Setup(why) || !broker.Start(why)) return false;
        std::vector<std::string> sub_args = broker.ClientArgs();
        // Each line: the topic, the packet id of the broker's delivery, the payload.
        sub_args.insert(sub_args.end(), {"-t", kRxTopics, "-q", "1", "-F", "%t %m %p", "-c", "-i", "test-sub"});
        sub_ = std::make_unique<Process>("/usr/bin/mosquitto_sub", sub_args, broker.dir());
        if (!WaitFor([&] { return broker.Log().find("as test-sub") != std::string::npos; }, 10000)) {
            *why = "the subscriber did not connect:\n" + sub_->Stderr() + broker.Log();
            return false;
        }
        site.LeavePcApplication();
        if (!site.StartSimulator(scenario, sim_args, why)) return false;
        if (!site.StartDriver(why)) return false;
        WriteFileBytes(Conf(), BridgeConf(broker, Spool(), site.run_dir() + "/../bridge.pass", ""));
        StartBridge();
        return true;
    }
    std::string Conf() const { return site.run_dir() + "/../zarn-mqtt.conf"; }
    std::string Spool() const { return site.run_dir() + "/../spool"; }

    void StartBridge() {
        if (bridge_) past_bridge_ += bridge_->Stderr();
        bridge_ = std::make_unique<Process>(BuiltProgram("tools/zarn-mqtt"), std::vector<std::string>{"-c", Conf()},
                                            site.run_dir(), std::vector<std::string>{"ZARN_DDE_DIR=" + site.dde_dir()});
    }
    void KillBridge() {
        bridge_->Signal(SIGKILL);
        bridge_->Wait(5000);
    }
    std::string BridgeLog() { return past_bridge_ + (bridge_ ? bridge_->Stderr() : ""); }
    Process& bridge() { return *bridge_; }

    // Takes the subscriber's new lines and answers each message once
    // ("R:" + its first two fields), alternating the two payload forms.
    void Turn() {
        site.Pump();
        std::string out = sub_->Stdout();
        for (size_t nl; (nl = out.find('\n', seen_)) != std::string::npos; seen_ = nl + 1) {
            std::string line = out.substr(seen_, nl - seen_);
            size_t sp = line.find(' '), sp2 = line.find(' ', sp + 1);
            RxMessage m;
            std::string topic = line.substr(0, sp);
            m.mid = std::stoi(line.substr(sp + 1, sp2 - sp - 1));
            m.payload = line.substr(sp2 + 1);
            m.terminal = std::stoi(topic.substr(std::string("plant/zarn/site1/terminal/").size(), 2));
            m.seq = std::stoull(JsonField(m.payload, "seq"));
            m.dup = JsonField(m.payload, "dup") == "true";
            m.data = DecodeBase64(JsonField(m.payload, "data"));
            received.push_back(m);
            // Each message once; with answer_repeats a terminal's repeat of
            // it too (a new seq), as an application answers what it gets.
            std::string content = answer_repeats ? std::to_string(m.terminal) + ":" + std::to_string(m.seq)
                                                 : std::to_string(m.terminal) + ":" + m.data;
            if (!answered_.insert(content).second) continue;
            std::vector<std::string> f;
            size_t from = 1;
            for (int i = 0; i < 2; i++) {
                size_t sep = m.data.find('\x01', from);
                f.push_back(m.data.substr(from, sep - from));
                from = sep + 1;
            }
            std::string answer = "R:" + f[0] + "," + f[1];
            std::string json = received.size() % 2 ? "{\"data\":\"" + Encode64(answer) + "\"}"
                                                   : "{\"text\":" + Latin1Json(answer) + "}";
            char topic_tx[64];
            std::snprintf(topic_tx, sizeof topic_tx, "plant/zarn/site1/terminal/%02d/tx", m.terminal);
            answers_.push_back({topic_tx, json});
        }
        // Published while the broker is there; kept and tried again otherwise.
        while (!answers_.empty() && broker.running()) {
            std::vector<std::string> args = broker.ClientArgs();
            args.insert(args.end(), {"-q", "1", "-t", answers_.front().first, "-m", answers_.front().second});
            if (RunTool("mosquitto_pub", args, broker.dir(), nullptr) != 0) break;
            answers_.erase(answers_.begin());
        }
    }

    // Turns until done() holds or timeout_ms of real time passed.
    bool TurnUntil(const std::function<bool()>& done, int timeout_ms) {
        return WaitFor(
            [&] {
                Turn();
                return done();
            },
            timeout_ms);
    }

    static bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            Nap();
        }
        return true;
    }

    // Distinct (terminal, seq) received so far.
    size_t Distinct() const {
        std::set<std::pair<int, uint64_t>> s;
        for (const RxMessage& m : received) s.insert({m.terminal, m.seq});
        return s.size();
    }

    std::string Diagnostics() {
        return site.Diagnostics() + "\n--- bridge\n" + BridgeLog() + "\n--- broker (tail)\n" +
               broker.Log().substr(broker.Log().size() > 4000 ? broker.Log().size() - 4000 : 0);
    }

    TestBroker broker;
    Site site;
    std::vector<RxMessage> received;
    bool answer_repeats = false;

private:
    std::unique_ptr<Process> sub_, bridge_;
    std::string past_bridge_;
    size_t seen_ = 0;
    std::set<std::string> answered_;
    std::vector<std::pair<std::string, std::string>> answers_;
};

#define SKIP_WITHOUT_MQTT()                                                                              \
    do {                                                                                                 \
        std::string missing;                                                                             \
        if (!MqttToolsInstalled(&missing))                                                               \
            GTEST_SKIP() << "not checked: the bridge against a real broker (" << missing                 \
                         << " missing; scripts/setup.sh installs them)";                                 \
    } while (0)

// A terminal's message as the driver offers it: 16 fields after 0x01 each.
std::string Offered(const std::string& f0, const std::string& f1) {
    return "\x01" + f0 + "\x01" + f1 + std::string(14, '\x01');
}

// Per terminal, the copies received in seq order: seq 1, 2, ... without a
// gap; a seq seen again only as a flagged duplicate with the same bytes;
// the contents in order, a terminal's own repeat (a new seq, same bytes)
// folded. The broker delivering one publication again (it restarted with the
// delivery unacknowledged in its saved session: the same packet id and
// payload) is its own hop's duplicate, not the bridge's, and is passed over.
// Returns what is wrong, or "".
std::string CheckStream(const std::vector<RxMessage>& got, const std::map<int, std::vector<std::string>>& sent) {
    std::map<int, std::map<uint64_t, std::string>> by_seq;
    std::map<int, uint64_t> highest;
    std::set<std::pair<int, std::string>> delivered;  // (packet id, payload)
    for (const RxMessage& m : got) {
        if (!delivered.insert({m.mid, m.payload}).second) continue;
        auto& seqs = by_seq[m.terminal];
        auto it = seqs.find(m.seq);
        if (it != seqs.end()) {
            if (!m.dup) return "terminal " + std::to_string(m.terminal) + " seq " + std::to_string(m.seq) + " twice, unflagged";
            if (it->second != m.data) return "a duplicate of seq " + std::to_string(m.seq) + " with other bytes";
            continue;
        }
        if (m.seq != highest[m.terminal] + 1)
            return "terminal " + std::to_string(m.terminal) + ": seq " + std::to_string(m.seq) + " after " +
                   std::to_string(highest[m.terminal]);
        highest[m.terminal] = m.seq;
        seqs[m.seq] = m.data;
    }
    for (const auto& [t, expected] : sent) {
        std::vector<std::string> contents;
        for (const auto& [seq, data] : by_seq[t])
            if (contents.empty() || contents.back() != data) contents.push_back(data);
        if (contents != expected)
            return "terminal " + std::to_string(t) + ": " + std::to_string(contents.size()) + " distinct messages in order, " +
                   std::to_string(expected.size()) + " sent";
    }
    return "";
}

// The scenario: every terminal sends count messages with 8-bit bytes and
// waits for its answer.
std::string Scenario(int count, int answer_timeout_ms, std::map<int, std::vector<std::string>>* sent,
                     const std::vector<int>& terminals, bool exact = true) {
    std::string s = "name mqtt\nterminals 1-3\nanswer-timeout " + std::to_string(answer_timeout_ms) + "\n";
    for (int i = 1; i <= count; i++) {
        std::string f0 = "M" + std::to_string(i), f1 = "caf<e9><80><ff><7f>~" + std::to_string(i);
        s += "message " + f0 + "<01>" + f1 + (exact ? " expect R:" + f0 + "," + f1 : std::string(" expect-any")) + "\n";
        for (int t : terminals) (*sent)[t].push_back(Offered(f0, Bytes(f1)));
    }
    return s;
}

TEST(MqttBridge, MessagesBothWaysByteExactWithStatusAndPresence) {
    SKIP_WITHOUT_MQTT();
    Plant p;
    std::string why;
    std::map<int, std::vector<std::string>> sent;
    ASSERT_TRUE(p.Start(Scenario(6, 5000, &sent, {1, 2, 3}), {}, &why)) << why << p.Diagnostics();
    ASSERT_TRUE(p.TurnUntil([&] { return !p.site.SimulatorRunning(); }, 120000)) << p.Diagnostics();
    EXPECT_EQ(p.site.SimulatorExit(1000), 0) << p.Diagnostics();
    EXPECT_EQ(CheckStream(p.received, sent), "") << p.Diagnostics();
    EXPECT_EQ(p.received.size(), 18u);
    // The fields carry each byte as the character of its value.
    ASSERT_FALSE(p.received.empty());
    EXPECT_NE(p.received[0].payload.find("\"caf\xc3\xa9\xc2\x80\xc3\xbf\\u007f~"), std::string::npos)
        << p.received[0].payload;

    // The retained topics: the status file as zarn-status shows it, and the presence.
    auto retained = [&](const std::string& topic) {
        std::vector<std::string> args = p.broker.ClientArgs();
        args.insert(args.end(), {"-t", topic, "-C", "1", "-W", "10"});
        std::string out;
        RunTool("mosquitto_sub", args, p.broker.dir(), &out);
        return out;
    };
    std::string status;
    ASSERT_TRUE(Plant::WaitFor([&] { return (status = retained("plant/zarn/site1/status")).find("\"terminals\"") != std::string::npos; }, 20000))
        << status;
    std::string shown;
    RunTool(BuiltProgram("tools/zarn-status"), {"-C", p.site.run_dir(), "--json"}, p.site.run_dir(), &shown);
    EXPECT_EQ(status, shown + "\n");  // mosquitto_sub ends each payload with a line feed
    EXPECT_NE(retained("plant/zarn/site1/bridge").find("\"online\":true,\"driver\":true"), std::string::npos);
    // Its ordinary end leaves the presence saying so.
    p.bridge().Signal(SIGTERM);
    EXPECT_EQ(p.bridge().Wait(15000), 0) << p.Diagnostics();
    EXPECT_NE(retained("plant/zarn/site1/bridge").find("\"online\":false"), std::string::npos);
}

TEST(MqttBridge, NothingLostThroughBrokerRestartBridgeKillAndDriverRestart) {
    SKIP_WITHOUT_MQTT();
    Plant p;
    std::string why;
    std::map<int, std::vector<std::string>> sent;
    // Terminals repeat a message that got no answer, as on a real line, and
    // the test answers every copy: an answer the killed driver took with it
    // is made good by the next. A second answer may then come late, so the
    // terminals take any answer here (the test above checks them byte for
    // byte); zarnsim still fails a message that never got one.
    p.answer_repeats = true;
    ASSERT_TRUE(p.Start(Scenario(20, 2000, &sent, {1, 2, 3}, false), {"--lossy"}, &why)) << why << p.Diagnostics();
    auto distinct_at_least = [&](size_t n) { return [&p, n] { return p.Distinct() >= n; }; };

    // The broker goes away while the terminals speak, for as long as they
    // send fifteen more messages: with no answers they repeat theirs every
    // answer time-out (2 s), so some ten seconds.
    ASSERT_TRUE(p.TurnUntil(distinct_at_least(8), 60000)) << p.Diagnostics();
    p.broker.Stop();
    int rx = p.site.TotalRxCount();
    ASSERT_TRUE(p.TurnUntil([&] { return p.site.TotalRxCount() >= rx + 15; }, 60000)) << p.Diagnostics();
    ASSERT_TRUE(p.broker.Start(&why)) << why;

    // The bridge killed mid-flow with publications the broker has not
    // acknowledged (it is paused meanwhile), and started again: it
    // publishes them again, flagged, with their own seq.
    ASSERT_TRUE(p.TurnUntil(distinct_at_least(25), 60000)) << p.Diagnostics();
    p.broker.Pause();
    rx = p.site.TotalRxCount();
    ASSERT_TRUE(p.TurnUntil([&] { return p.site.TotalRxCount() >= rx + 3; }, 60000)) << p.Diagnostics();
    ASSERT_TRUE(p.TurnUntil([&] { return PublishedUnacknowledged(p.Spool() + "/spool.log") > 0; }, 60000))
        << "no publication awaited the paused broker" << p.Diagnostics();
    p.KillBridge();
    p.broker.Resume();
    p.StartBridge();

    // The driver restarted mid-flow.
    ASSERT_TRUE(p.TurnUntil(distinct_at_least(40), 60000)) << p.Diagnostics();
    p.site.KillDriver();
    ASSERT_TRUE(p.site.StartDriver(&why)) << why;

    ASSERT_TRUE(p.TurnUntil([&] { return !p.site.SimulatorRunning(); }, 180000)) << p.Diagnostics();
    EXPECT_EQ(p.site.SimulatorExit(1000), 0) << p.Diagnostics();
    // The last publications may still be on their way.
    p.TurnUntil([&] { return CheckStream(p.received, sent).empty(); }, 20000);
    EXPECT_EQ(CheckStream(p.received, sent), "") << p.Diagnostics();
    EXPECT_TRUE(std::any_of(p.received.begin(), p.received.end(), [](const RxMessage& m) { return m.dup; }))
        << "no copy sent again after the kill";
    EXPECT_NE(p.BridgeLog().find("cannot reach broker 127.0.0.1"), std::string::npos) << p.BridgeLog();
    std::set<std::pair<int, std::string>> delivered;
    int again = 0;
    for (const RxMessage& m : p.received) again += !delivered.insert({m.mid, m.payload}).second;
    std::printf("%zu copies received, %d of them a delivery the restarted broker made again\n", p.received.size(), again);
}

// A listener that accepts and never says a word, counting its connections.
class SilentListener {
public:
    SilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 16);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                accepted_++;
                held_.push_back(c);
            }
        });
    }
    ~SilentListener() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
        for (int c : held_) close(c);
    }
    int port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    int fd_ = -1, port_ = 0;
    std::atomic<int> accepted_{0};
    std::vector<int> held_;
    std::thread thread_;
};

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST(MqttBridge, BrokerFaultsGiveOneClearLineEachAndRetries) {
    SKIP_WITHOUT_MQTT();
    TestBroker broker;
    std::string why;
    ASSERT_TRUE(broker.Setup(&why) && broker.Start(&why)) << why;
    SilentListener silent;
    TempDir dir;
    std::string wrong_pass = dir.file("wrong.pass");
    WriteFileBytes(wrong_pass, "not-the-password\n");
    chmod(wrong_pass.c_str(), 0600);
    struct Case {
        const char* name;
        std::string password_file, extra;
        std::string line;  // the one line expected
        std::function<int()> attempts;
    } cases[] = {
        {"wrong password", wrong_pass, "", "refused the connection: Connection Refused: not authorised.",
         [&] { return int(Count(broker.Log(), "New connection from 127.0.0.1")); }},
        {"wrong CA", dir.file("good.pass"), "ca_file = " + broker.wrong_ca() + "\n", "TLS with broker 127.0.0.1",
         [&] { return int(Count(broker.Log(), "New connection from 127.0.0.1")); }},
        {"never answers", dir.file("good.pass"),
         "broker = mqtts://127.0.0.1:" + std::to_string(silent.port()) + "\nconnect_timeout_ms = 300\n",
         "does not answer: no CONNACK within 300 ms", [&] { return silent.accepted(); }},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string conf = dir.file(std::string(c.name) + ".conf");
        // A later key wins: the overrides come last.
        WriteFileBytes(conf, BridgeConf(broker, dir.file("spool"), c.password_file, c.extra));
        int before = c.attempts();
        Process bridge(BuiltProgram("tools/zarn-mqtt"), {"-c", conf}, dir.path(), {"ZARN_DDE_DIR=" + dir.file("dde")});
        ASSERT_TRUE(bridge.WaitForStderr(c.line, 20000)) << bridge.Stderr();
        // Three more attempts, and still the one line.
        ASSERT_TRUE(Plant::WaitFor([&] { return c.attempts() >= before + 4; }, 30000)) << bridge.Stderr();
        EXPECT_EQ(Count(bridge.Stderr(), c.line), 1u) << bridge.Stderr();
        EXPECT_TRUE(bridge.Running());
        bridge.Signal(SIGTERM);
        EXPECT_EQ(bridge.Wait(15000), 0) << bridge.Stderr();
    }
}

}  // namespace

namespace {

// The configuration as the program reads it: what it refuses, and the
// plain TCP it takes only when the broker's URL says so, logged as such.
TEST(MqttConfig, RefusedOrTakenWithTheLineThatSaysWhy) {
    TempDir dir;
    std::string pass = dir.file("pass"), open_pass = dir.file("open.pass");
    WriteFileBytes(pass, "secret\n");
    chmod(pass.c_str(), 0600);
    WriteFileBytes(open_pass, "secret\n");
    chmod(open_pass.c_str(), 0640);
    const std::string base = "site = s1\nusername = u\n";
    struct Case {
        std::string conf;
        int code;
        std::string says;
    } cases[] = {
        {base + "broker = mqtts://127.0.0.1:8883\nca_file = /ca.pem\npassword_file = " + pass + "\n", 0,
         "broker 127.0.0.1:8883 over TLS"},
        {base + "broker = mqtts://127.0.0.1\nca_file = /ca.pem\npassword_file = " + open_pass + "\n", 2,
         "is open to group or others: chmod 600 it"},
        {base + "broker = mqtts://127.0.0.1\npassword_file = " + pass + "\n", 2, "ca_file missing"},
        {base + "broker = tcp://127.0.0.1\n", 2, "is neither mqtts://HOST[:PORT] nor mqtt://HOST[:PORT]"},
        {base + "broker = mqtt://127.0.0.1:99999\n", 2, "bad port"},
        {base + "broker = mqtt://127.0.0.1\ntopic_prefix = a/+/b\n", 2, "topic_prefix empty, or holds '+' or '#'"},
        {"broker = mqtt://127.0.0.1\nsite = a/b\n", 2, "site missing, or holds '/', '+' or '#'"},
        {base + "broker = mqtt://127.0.0.1\nkeepalive = 1\n", 2, "keepalive: a number from 5 to 3600 expected"},
        {base + "broker = mqtt://127.0.0.1\nbrokr = x\n", 2, "unknown key \"brokr\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conf);
        WriteFileBytes(dir.file("c.conf"), c.conf);
        std::string out;
        int code = RunTool(BuiltProgram("tools/zarn-mqtt"), {"-c", dir.file("c.conf"), "--check"}, dir.path(), &out);
        EXPECT_EQ(code, c.code) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ(out.find("secret"), std::string::npos) << "the password shown: " << out;
    }
    // Plain TCP runs only as the URL asks, and says so first.
    WriteFileBytes(dir.file("c.conf"), base + "broker = mqtt://127.0.0.1:" + std::to_string(FreePort()) + "\n");
    Process bridge(BuiltProgram("tools/zarn-mqtt"), {"-c", dir.file("c.conf")}, dir.path(), {"ZARN_DDE_DIR=" + dir.file("dde")});
    EXPECT_TRUE(bridge.WaitForStderr("plain TCP to broker 127.0.0.1:", 10000)) << bridge.Stderr();
    EXPECT_NE(bridge.Stderr().find("nothing is encrypted"), std::string::npos);
    EXPECT_TRUE(bridge.WaitForStderr("cannot reach broker", 10000)) << bridge.Stderr();
    bridge.Signal(SIGTERM);
    EXPECT_EQ(bridge.Wait(10000), 0) << bridge.Stderr();
}

}  // namespace
