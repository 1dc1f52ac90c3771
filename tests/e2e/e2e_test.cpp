// The whole site end to end: zarnsim's terminals on a pseudo-terminal, the
// driver, and zarn-dde peers as the PC application and the debugger. Four
// terminals of two program groups run, interleaved on the one line, a
// preload, a global load, archive transfers, an update after the PC side
// changed its archives, downloads, and interactive messages for the PC
// application and the debugger. zarnsim checks byte for byte what the
// terminals hold against the PC files and what they sent against the
// download files; the tests check what reached the peers and the status file.
//
// ZARN_E2E_SEED sets the first seed (default 1); each further run of a test
// in the same process (--gtest_repeat) takes the next one.
#include "site.h"
#include "status_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

namespace {

const int kTerminals[] = {1, 2, 3, 5};

uint64_t NextSeed(int& runs) {
    const char* env = std::getenv("ZARN_E2E_SEED");
    uint64_t base = env && *env ? std::strtoull(env, nullptr, 10) : 1;
    return base + uint64_t(runs++);
}

// The series of the site; `questions` adds the controller's setup questions.
std::string SiteScenario(const std::string& debugger, bool questions) {
    std::string s =
        "name site\n"
        "terminals 1-3\n"
        "terminals1 5-5\n"
        "config NEBTYPE = NEB-80\n"
        "config DEBUGGER = " + debugger + "\n";
    if (questions) s += "ask NEBTYPE = NEB-80\nask NOSUCHKEY\nripeto\n";
    s +=
        "preload\n"
        "ob3\n"
        "load\n"
        // Interactive messages while the other terminals load archives.
        "on 1 message Q1<01>PRIMO expect R:Q1,PRIMO &\n"
        "on 5 debug T5<01>PASSO expect D:T5,PASSO &\n"
        "xload MAGAZZ\n"
        "xload ARC\\PREZZI\n"
        "edit CLIENTI change 4\n"
        "edit ARTICOLI shrink 2\n"
        "edit LISTINO grow 3\n"
        "edit MAGAZZ change 5\n"
        "edit ARC\\PREZZI change 3\n"
        "edit ARC\\PREZZI grow 2\n"
        "on 2 message Q2<01>SECONDO expect R:Q2,SECONDO &\n"
        "on 3 debug T3<01>PASSO expect D:T3,PASSO &\n"
        "load\n"
        "wupdate MAGAZZ\n"
        "wupdate ARC\\PREZZI\n"
        "download\n"
        "vdownload RACCOLTA\n"
        // Every terminal at once.
        "message FINE<01>GIRO expect R:FINE,GIRO\n";
    return s;
}

// What the PC application and the debugger must have received.
std::map<std::string, int> ExpectedPc() {
    std::map<std::string, int> m = {{PcText(1, {"Q1", "PRIMO"}), 1}, {PcText(2, {"Q2", "SECONDO"}), 1}};
    for (int t : kTerminals) m[PcText(t, {"FINE", "GIRO"})] = 1;
    return m;
}

std::map<std::string, int> ExpectedDebugger() {
    return {{DebuggerText({"T5", "PASSO"}), 1}, {DebuggerText({"T3", "PASSO"}), 1}};
}

std::map<int, ExpectedRecord> SimulatedRecords(bool at_end) {
    std::map<int, ExpectedRecord> m;
    for (int t : kTerminals) {
        ExpectedRecord r;
        r.program = t == 5 ? "prog1" : "prog0";
        if (at_end) {
            char file[32];
            std::snprintf(file, sizeof file, "raccolta.s%02d", t);
            r.funzione = "V.";
            r.file = file;
        }
        m[t] = r;
    }
    return m;
}

// Every message reached its peer whole, none that no terminal sent; with
// `once`, each exactly once (no repeat was needed).
void ExpectReceived(const std::map<std::string, int>& got, const std::map<std::string, int>& want, bool once,
                    const char* peer) {
    for (const auto& [text, n] : want) {
        auto it = got.find(text);
        EXPECT_TRUE(it != got.end()) << peer << " never received " << text;
        if (it != got.end() && once) {
            EXPECT_EQ(it->second, 1) << peer << " received " << text;
        }
    }
    for (const auto& [text, n] : got)
        EXPECT_TRUE(want.count(text)) << peer << " received a message no terminal sent: " << text;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// The checks after a run, whatever the line did.
void ExpectSiteSound(Site& site, bool once) {
    ExpectReceived(site.pc_received(), ExpectedPc(), once, "the PC application");
    ExpectReceived(site.debugger_received(), ExpectedDebugger(), once, "the debugger");
    EXPECT_EQ(CheckStatusFile(site.run_dir() + "/zarnsts.tmp", SimulatedRecords(true)), "");
    // The status file is made once; a restarted driver goes on with it.
    EXPECT_EQ(Count(site.DriverLogs(), "File di stato NON esiste"), 1u);
}

// Whether a terminal message, as the log shows it, goes on with an archive
// transfer begun earlier: "X.", "W." or "Z." at a position past 1 with no
// file named, or a "V." body.
bool ContinuesTransfer(const std::string& body) {
    if (body.size() < 3 || body[1] != '.' || std::string("XWZV").find(body[0]) == std::string::npos) return false;
    size_t end = body.find_first_not_of("0123456789", 2);
    std::string digits = body.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    if (digits.empty() || std::stol(digits) <= 1) return false;
    return body[0] == 'V' ? end != std::string::npos : end == std::string::npos;
}

// Restarted drivers whose first message from some terminal went on with a
// transfer that an earlier driver had begun: the series resumed from the
// status file.
int RestartsThatResumed(Site& site) {
    std::vector<std::string> logs = site.DriverLogsByStart();
    int resumed = 0;
    for (size_t start = 1; start < logs.size(); ++start) {
        std::map<char, bool> seen;
        bool any = false;
        size_t p = 0;
        while ((p = logs[start].find("\nRx #", p)) != std::string::npos) {
            ++p;
            size_t open = logs[start].find("]: <", p), eol = logs[start].find('\n', p);
            if (open == std::string::npos || open > eol || eol == std::string::npos) continue;
            std::string text = logs[start].substr(open + 4, eol - open - 4);
            if (text.size() < 3 || text.back() != '>') continue;
            char term = text[0];
            if (seen[term]) continue;
            seen[term] = true;
            any = any || ContinuesTransfer(text.substr(1, text.size() - 2));
        }
        resumed += any;
    }
    return resumed;
}

// zarnsim's verdict: exit 0 and its PASS line.
void ExpectPass(Site& site, int rc) {
    EXPECT_EQ(rc, 0) << "zarnsim's exit code (-1: still running at the time limit)\n" << site.Diagnostics();
    EXPECT_NE(site.SimulatorOutput().find("zarnsim: PASS"), std::string::npos);
}

TEST(EndToEnd, FourTerminalsThroughEverySeriesOnACleanLine) {
    static int runs = 0;
    uint64_t seed = NextSeed(runs);
    SCOPED_TRACE("seed " + std::to_string(seed));
    Site site;
    std::string why;
    ASSERT_TRUE(site.StartSimulator(SiteScenario(site.debugger_path(), true), {"--seed", std::to_string(seed)}, &why))
        << why;
    ASSERT_TRUE(site.StartDriver(&why)) << why;
    int rc = site.RunSimulatorToEnd(60000);
    ExpectPass(site, rc);
    // On a clean line nothing needs a second try: every interactive message
    // reached its peer exactly once.
    ExpectSiteSound(site, true);
    EXPECT_EQ(site.StopDriver(), 0) << site.Diagnostics();
}

TEST(EndToEnd, EverySeriesCarriedThroughOnePercentLineNoise) {
    static int runs = 0;
    uint64_t seed = NextSeed(runs);
    SCOPED_TRACE("seed " + std::to_string(seed));
    Site site;
    std::string why;
    // 1 % of the bytes corrupted, dropped or duplicated both ways, and the
    // terminals' writes split at random points.
    ASSERT_TRUE(site.StartSimulator(SiteScenario(site.debugger_path(), false),
                                    {"--seed", std::to_string(seed), "--faults", "0.01", "--split", "0.05",
                                     "--split-delay", "3"},
                                    &why))
        << why;
    ASSERT_TRUE(site.StartDriver(&why)) << why;
    int rc = site.RunSimulatorToEnd(300000);
    ExpectPass(site, rc);
    // The noise really hit the line.
    EXPECT_EQ(site.SimulatorOutput().find("faults to the driver: 0 corrupted, 0 dropped, 0 duplicated"),
              std::string::npos);
    ExpectSiteSound(site, false);
    EXPECT_EQ(site.StopDriver(), 0) << site.Diagnostics();
}

// The series a received message belongs to, as the kill plan counts them:
// "Z" preload chunk, "Cg" global-load request, "X" archive chunk, "Cu"
// update request, "W" update chunk, "D" download request, "V" download
// body; "" for anything else. The load requests before the first "X." are
// the global load's, those after it the update's.
std::string SeriesOf(const std::string& text, bool& x_seen) {
    if (text.size() < 4 || text[2] != '.') return "";
    std::string code = text.substr(1, 2);
    size_t end = text.find_first_not_of("0123456789", 3);
    std::string digits = text.substr(3, end == std::string::npos ? std::string::npos : end - 3);
    long n = digits.empty() ? 0 : std::stol(digits);
    bool bare = end == std::string::npos || text[end] == '>';  // nothing after the number
    if (code == "X.") x_seen = true;
    if (code == "Z." && n > 1) return "Z";
    if (code == "C.") return x_seen ? "Cu" : "Cg";
    if (code == "X." && n > 1 && bare) return "X";
    if (code == "W." && n > 1 && bare) return "W";
    if (code == "D.") return "D";
    if (code == "V." && n > 1) return "V";
    return "";
}

TEST(EndToEnd, SeriesResumeAfterTheDriverIsKilledAtRandomMoments) {
    static int runs = 0;
    uint64_t seed = NextSeed(runs);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    Site site;
    std::string why;
    ASSERT_TRUE(site.StartSimulator(SiteScenario(site.debugger_path(), false),
                                    {"--seed", std::to_string(seed), "--lossy"}, &why))
        << why;
    ASSERT_TRUE(site.StartDriver(&why)) << why;

    // One kill inside every kind of series, at a random request of it (the
    // counts of an undisturbed run bound the choice), within a millisecond
    // or two after the driver logged that request: while it handles it, a
    // later one, or between two.
    struct Kill {
        std::string series;
        int at;
        bool done = false;
    };
    std::vector<Kill> plan;
    for (auto [series, most] : std::vector<std::pair<std::string, int>>{
             {"Z", 40}, {"Cg", 36}, {"X", 48}, {"Cu", 24}, {"W", 7}, {"D", 16}, {"V", 3}})
        plan.push_back({series, 1 + int(rng() % uint64_t(most))});
    std::map<std::string, int> seen;
    bool x_seen = false;

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    int kills = 0;
    bool left_down = false;
    std::string where;
    while (site.SimulatorRunning() && std::chrono::steady_clock::now() < deadline) {
        site.Pump();
        for (const std::string& text : site.NewRxTexts()) ++seen[SeriesOf(text, x_seen)];
        Kill* due = nullptr;
        for (Kill& k : plan)
            if (!due && !k.done && seen[k.series] >= k.at) due = &k;
        if (due) {
            due->done = true;
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1000));
            site.KillDriver();
            ++kills;
            where += " " + due->series + "#" + std::to_string(due->at);
            // What the killed driver left is sound: every record in place,
            // no other terminal's record touched.
            EXPECT_EQ(CheckStatusFile(site.run_dir() + "/zarnsts.tmp", SimulatedRecords(false)), "")
                << "after the kill in " << due->series;
            // The line stays without a driver for a moment.
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
            if (!site.SimulatorRunning()) {  // the last kill came as the run ended
                left_down = true;
                break;
            }
            if (!site.StartDriver(&why)) {
                // The run may end (and its line go) while the new driver
                // starts; its result is checked below.
                if (site.SimulatorExit(2000) >= 0) {
                    left_down = true;
                    break;
                }
                FAIL() << why << site.Diagnostics();
            }
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(site.SimulatorRunning()) << "zarnsim still runs after 180 s\n" << site.Diagnostics();
    int rc = site.SimulatorExit(1000);
    site.Pump();
    std::string counts;
    for (const auto& [series, n] : seen) counts += " " + (series.empty() ? std::string("other") : series) + ":" + std::to_string(n);
    EXPECT_EQ(kills, int(plan.size())) << "the run ended before every kill; done:" << where << "; requests seen:" << counts;
    ExpectPass(site, rc);
    ExpectSiteSound(site, false);
    // How many restarts took up a transfer where a killed driver left it
    // (the kills land between requests as well as inside them).
    int resumed = RestartsThatResumed(site);
    std::printf("seed %llu: kills in%s; %d restarts resumed a transfer\n", (unsigned long long)seed, where.c_str(),
                resumed);
    // The driver ends by its ordinary close, unless the last kill ended it.
    if (!left_down) {
        EXPECT_EQ(site.StopDriver(), 0) << site.Diagnostics();
    }
}

}  // namespace
