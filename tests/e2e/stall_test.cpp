// A driver that stalls (SIGSTOP, as a paused machine or a swap storm does)
// while the terminals run their series: they time out and repeat their
// requests meanwhile, and when the driver goes on, every series must still
// end with what the PC side holds, byte for byte.
#include "site.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

namespace {

// Archive loads and updates, where a stale reply taken for the answer to the
// next request shows in the copies.
const char kScenario[] =
    "name stall\n"
    "terminals 1-3\n"
    "preload\n"
    "load\n"
    "xload MAGAZZ\n"
    "edit LISTINO grow 3\n"
    "edit MAGAZZ change 5\n"
    "load\n"
    "wupdate MAGAZZ\n";

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// The terminal requests zarnsim has sent so far, repeats included (its trace
// lines "tx <1e>T<code>..."; the controller's probes left out), counted by
// their two-character code.
std::map<std::string, int> SentByCode(Site& site) {
    std::map<std::string, int> counts;
    std::string out = site.SimulatorOutput();
    const std::string mark = " tx <1e>";
    for (size_t p = out.find(mark); p != std::string::npos; p = out.find(mark, p + 1))
        if (p + mark.size() + 3 <= out.size() && std::isdigit((unsigned char)out[p + mark.size()]))
            ++counts[out.substr(p + mark.size() + 1, 2)];
    return counts;
}

// zarnsim's failure lines, for the report.
std::string Failures(Site& site) {
    std::string out = site.SimulatorOutput(), fails;
    for (size_t p = out.find("\nFAIL "); p != std::string::npos; p = out.find("\nFAIL ", p + 1))
        fails += out.substr(p + 1, out.find('\n', p + 1) - p);
    return fails;
}

size_t SentTotal(Site& site) { return Count(site.SimulatorOutput(), " tx "); }

size_t TerminalRequestsSent(Site& site) {
    size_t n = 0;
    for (const auto& [code, count] : SentByCode(site)) n += size_t(count);
    return n;
}

struct Stall {
    const char* code;  // the driver stalls as zarnsim sends this request...
    int at;            // ...for the at-th time
    int seconds;       // and stays stopped at least this long
    bool done = false;
    size_t sent_meanwhile = 0;
    bool run_went_on = false;  // zarnsim still ran when the driver went on
};

// One whole stalled run; what went wrong, or nothing.
std::string StalledRun() {
    Site site;
    std::string why;
    if (!site.StartSimulator(kScenario, {"--lossy", "--trace"}, &why)) return "zarnsim did not start: " + why;
    if (!site.StartDriver(&why)) return "the driver did not start: " + why;

    // In the global load, and in the archive load.
    Stall plan[] = {{"C.", 10, 10}, {"X.", 10, 30}};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (site.SimulatorRunning() && std::chrono::steady_clock::now() < deadline) {
        site.Pump();
        std::map<std::string, int> sent = SentByCode(site);
        for (Stall& s : plan) {
            if (s.done || sent[s.code] < s.at) continue;
            s.done = true;
            site.PauseDriver();
            // The stall lasts its time and until the terminals have timed
            // out and repeated: three sends at least (a probe is one too).
            size_t before = SentTotal(site);
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(s.seconds);
            while (site.SimulatorRunning() &&
                   (std::chrono::steady_clock::now() < until || SentTotal(site) < before + 3)) {
                site.Pump();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            // The driver goes on just after the terminals' time-out has sent
            // their repeats (zarnsim times out 3 s after its oldest message),
            // once those are in the driver's input. Resumed as a time-out
            // falls due, a reply would cross a repeat sent before it arrived,
            // which the driver answers again as it must (it cannot tell it
            // from the repeat of a lost reply); that is not what this test is
            // about.
            const size_t requests = TerminalRequestsSent(site);
            while (site.SimulatorRunning() && TerminalRequestsSent(site) == requests) {
                site.Pump();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            s.sent_meanwhile = SentTotal(site) - before;
            s.run_went_on = site.SimulatorRunning();
            site.ResumeDriver();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (site.SimulatorRunning()) {
        site.MarkFailed();
        return "zarnsim still runs\n" + site.Diagnostics();
    }
    std::string wrong;
    int rc = site.SimulatorExit(1000);
    for (const Stall& s : plan) {
        if (!(s.done && s.run_went_on))
            wrong += std::string("the run ended before the stall at ") + s.code + std::to_string(s.at) + " was over\n";
        if (s.sent_meanwhile < 3)
            wrong += std::string("no repeats during the stall at ") + s.code + std::to_string(s.at) + "\n";
    }
    if (rc != 0 || site.SimulatorOutput().find("zarnsim: PASS") == std::string::npos)
        wrong += "zarnsim exit " + std::to_string(rc) + "\n" + Failures(site) + site.Diagnostics();
    // The repeats that had waited through the stall were not answered again.
    if (site.DriverLogs().find("ripetizione gia' servita: scartata") == std::string::npos)
        wrong += "no repeat was dropped\n";
    if (site.StopDriver() != 0) wrong += "the driver did not stop cleanly\n" + site.Diagnostics();
    if (!wrong.empty()) site.MarkFailed();
    return wrong;
}

TEST(Stall, SeriesEndByteExactAfterTheDriverStalledFor10And30Seconds) { EXPECT_EQ(StalledRun(), ""); }

}  // namespace
