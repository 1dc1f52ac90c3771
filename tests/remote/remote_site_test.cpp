// The whole site with the line carried over the network: zarnsim's
// terminals on a pseudo-terminal, Debian's ser2net serving its slave on
// loopback (RFC 2217 or raw TCP), the driver with COM1 naming ser2net's
// port, and the zarn-dde peers. zarnsim checks byte for byte what the
// terminals got and sent.
#include "e2e/site.h"
#include "support/ser2net.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

std::string RemoteScenario(const std::string& debugger) {
    return "name remote\n"
           "terminals 1-2\n"
           "terminals1 5-5\n"
           "config NEBTYPE = NEB-80\n"
           "config DEBUGGER = " + debugger + "\n"
           "preload\n"
           "load\n"
           "on 1 message Q1<01>PRIMO expect R:Q1,PRIMO &\n"
           "on 5 debug T5<01>PASSO expect D:T5,PASSO &\n"
           "xload MAGAZZ\n"
           "edit CLIENTI change 4\n"
           "edit MAGAZZ change 5\n"
           "edit MAGAZZ grow 2\n"
           "load\n"
           "wupdate MAGAZZ\n"
           "download\n"
           "vdownload RACCOLTA\n"
           "message FINE<01>GIRO expect R:FINE,GIRO\n";
}

// The pseudo-terminal zarnsim opened ("zarnsim: line PATH").
std::string SimulatorLine(Site& site) {
    std::string out = site.SimulatorOutput();
    size_t at = out.find("zarnsim: line ");
    if (at == std::string::npos) return "";
    size_t from = at + 14;
    return out.substr(from, out.find('\n', from) - from);
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

struct Variant {
    const char* name;
    bool telnet;
    bool noise;
};

class RemoteSite : public ::testing::TestWithParam<Variant> {};

// Starts zarnsim, ser2net on its line and the driver on ser2net's port.
bool StartRemoteSite(Site& site, Ser2net& server, const std::vector<std::string>& sim_args, std::string* why) {
    std::vector<std::string> args = {"--seed", "1", "--com1", server.url()};
    args.insert(args.end(), sim_args.begin(), sim_args.end());
    if (!site.StartSimulator(RemoteScenario(site.debugger_path()), args, why)) return false;
    std::string line = SimulatorLine(site);
    if (line.empty()) {
        *why = "zarnsim named no line:\n" + site.SimulatorOutput();
        return false;
    }
    return server.Start(line, why) && site.StartDriver(why);
}

}  // namespace

TEST_P(RemoteSite, EverySeriesCompletes) {
    if (Ser2net::Program().empty()) GTEST_SKIP() << "ser2net is not installed (scripts/setup.sh installs it)";
    const Variant& v = GetParam();
    Site site;
    Ser2net server(site.run_dir() + "/..", v.telnet);
    std::vector<std::string> noise;
    if (v.noise) noise = {"--faults", "0.01", "--split", "0.05", "--split-delay", "3"};
    std::string why;
    ASSERT_TRUE(StartRemoteSite(site, server, noise, &why)) << why << site.Diagnostics();
    int rc = site.RunSimulatorToEnd(v.noise ? 300000 : 120000);
    EXPECT_EQ(rc, 0) << site.Diagnostics() << "--- ser2net:\n" << server.Output();
    EXPECT_NE(site.SimulatorOutput().find("zarnsim: PASS"), std::string::npos);
    if (v.noise) {
        EXPECT_EQ(site.SimulatorOutput().find("faults to the driver: 0 corrupted, 0 dropped, 0 duplicated"),
                  std::string::npos);
    } else {
        // A clean line needs no repeat: each interactive message arrived once.
        EXPECT_EQ(site.pc_received().count(PcText(1, {"Q1", "PRIMO"})), 1u);
        for (const auto& [text, n] : site.pc_received()) EXPECT_EQ(n, 1) << text;
    }
    // ser2net confirmed the settings; the connection never had to be made
    // again. (It drops when zarnsim ends and ser2net's device hangs up.)
    std::string log = site.DriverLogs();
    EXPECT_EQ(Count(log, "SetCommState"), 0u) << log;
    EXPECT_EQ(Count(log, "di nuovo disponibile"), 0u) << log;
    EXPECT_EQ(site.StopDriver(), 0) << site.Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Lines, RemoteSite,
                         ::testing::Values(Variant{"Rfc2217", true, false}, Variant{"RawTcp", false, false},
                                           Variant{"Rfc2217WithLineNoise", true, true},
                                           Variant{"RawTcpWithLineNoise", false, true}),
                         [](const ::testing::TestParamInfo<Variant>& i) { return std::string(i.param.name); });

TEST(RemoteSiteRestart, Ser2netStoppedAndStartedAgainMidSeries) {
    if (Ser2net::Program().empty()) GTEST_SKIP() << "ser2net is not installed (scripts/setup.sh installs it)";
    Site site;
    Ser2net server(site.run_dir() + "/..", true);
    std::string why;
    // --lossy: the requests that ser2net's absence swallows are repeated.
    ASSERT_TRUE(StartRemoteSite(site, server, {"--lossy"}, &why)) << why << site.Diagnostics();
    std::string line = SimulatorLine(site);

    // Twice, once in the archive load and once later: ser2net goes away,
    // the driver logs the hang-up once, and finds ser2net again.
    for (int rx_at : {40, 120}) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (site.TotalRxCount() < rx_at && site.SimulatorRunning() && std::chrono::steady_clock::now() < deadline) {
            site.Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(site.SimulatorRunning()) << "the run ended before " << rx_at << " requests\n" << site.Diagnostics();
        size_t downs = Count(site.DriverLogs(), "non disponibile");
        server.Stop();
        while (Count(site.DriverLogs(), "non disponibile") == downs && std::chrono::steady_clock::now() < deadline) {
            site.Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        size_t backs = Count(site.DriverLogs(), "di nuovo disponibile");
        ASSERT_TRUE(server.Start(line, &why)) << why;
        while (Count(site.DriverLogs(), "di nuovo disponibile") == backs && std::chrono::steady_clock::now() < deadline) {
            site.Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The loss was logged once, however many attempts it took.
        EXPECT_EQ(Count(site.DriverLogs(), "non disponibile"), downs + 1) << site.DriverLogs();
        EXPECT_EQ(Count(site.DriverLogs(), "di nuovo disponibile"), backs + 1) << site.DriverLogs();
    }
    int rc = site.RunSimulatorToEnd(180000);
    EXPECT_EQ(rc, 0) << site.Diagnostics() << "--- ser2net:\n" << server.Output();
    EXPECT_NE(site.SimulatorOutput().find("zarnsim: PASS"), std::string::npos);
    // One driver all along. (When zarnsim ends, ser2net's device hangs up
    // and ser2net drops the connection: one more loss, logged.)
    EXPECT_EQ(site.driver_starts(), 1);
    EXPECT_EQ(site.StopDriver(), 0) << site.Diagnostics();
}
