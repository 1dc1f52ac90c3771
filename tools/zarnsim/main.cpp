// zarnsim: a simulated network controller with terminals behind it, on the
// master side of a pseudo-terminal (or on a real serial port), for trying
// zarndrv and for its end-to-end tests.
#include "controller.h"
#include "fixture.h"
#include "line.h"
#include "scenario.h"
#include "sim_common.h"
#include "terminal.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace sim;

namespace {

// Turns the command line, a scenario text and built-in defaults into one run: main gathers the
// options, lays them over the scenario's values, builds the fixture from the resulting seed, opens
// the line, waits for the driver and hands over to RunScenario. Settings travel in Scenario,
// Options and ConfigSettings, results in Report, Stats and two FaultStats, which PrintReport
// prints at the end. The order matters: the fixture needs the final seed, and config.neb needs the
// path of a line that is already open. A signal only raises StopRequested, which turns the verdict
// and the exit code into a failure.
const char kUsage[] =
    "Usage: zarnsim [OPTIONS]\n"
    "\n"
    "A simulated network controller with terminals behind it. zarnsim opens a\n"
    "pseudo-terminal and prints its slave's path (\"zarnsim: line PATH\"); zarndrv,\n"
    "started in the working directory with COM1 = PATH in config.neb, talks to it as\n"
    "to its serial line. The terminals then run the scenario's request series, and\n"
    "every result is checked byte for byte against the files of the working directory.\n"
    "\n"
    "Scenario and files:\n"
    "  -s, --scenario NAME|FILE  a built-in scenario or a scenario file (default smoke)\n"
    "  -d, --dir DIR             the driver's working directory (default .)\n"
    "  --setup                   write the fixture files and config.neb into DIR first\n"
    "                            (COM1 = the line's path); removes the status file, image\n"
    "                            and download files of an earlier run\n"
    "  --write-fixtures          only write the files into DIR, then end (COM1 is the\n"
    "                            --com1 value, or /dev/ttyS0)\n"
    "  --com1 PATH               COM1 written into config.neb\n"
    "  --verbosity N             V written into config.neb (default 3)\n"
    "  --online SECONDS          ONLINE written into config.neb (default 2)\n"
    "  --list                    the built-in scenarios\n"
    "  --print-scenario NAME     a built-in scenario's text\n"
    "\n"
    "Line:\n"
    "  --device PATH             a real serial device instead of a pseudo-terminal\n"
    "  --settings B,P,D,S        its settings (default 115200,E,7,1)\n"
    "  --framing framed|plain    override the scenario's framing (framed: STX = 1)\n"
    "  --timeout MS              reply time-out; must exceed the driver's longest reply\n"
    "                            (default: the scenario's, 3000)\n"
    "  --answer-timeout MS       wait for an interactive answer (default 3000)\n"
    "  --start-timeout MS        wait for the driver to answer at the start (default 30000)\n"
    "  --give-up MS              stop repeating one request after this long (default 60000)\n"
    "  --no-wait                 do not wait for the driver before the first step\n"
    "  --no-nak                  do not answer a damaged frame with a NAK\n"
    "  --lossy                   time-outs and NAKs are expected (a driver that restarts)\n"
    "  --retry-failed TRIES      ask a request again after a failure reply (the driver\n"
    "                            could not store it, e.g. a full disk), up to TRIES times;\n"
    "                            0: a failure reply fails the step (default: the scenario's, 0)\n"
    "  --retry-pause MS          the pause before asking again (default: the scenario's, 100)\n"
    "\n"
    "Fault injection (seeded, repeatable for the same sequence of messages):\n"
    "  --seed N                  seed of the fixture and the faults (default 1)\n"
    "  --faults RATE             chance per byte of a fault, 0 to 1 (0.01 = 1 %)\n"
    "  --fault-kinds LIST        corrupt,drop,dup (default all three)\n"
    "  --fault-dir tx|rx|both    which direction takes faults (default both)\n"
    "  --max-faults-per-message N  at most N faults per message (default 1; 0: no limit)\n"
    "  --split RATE              chance per byte boundary that a write is split there\n"
    "  --split-delay MS          a split piece waits up to this long (default 20)\n"
    "\n"
    "Output:\n"
    "  --verbose                 a line per terminal and step; expected anomalies\n"
    "  --trace                   every message on standard error, as <xx> forms\n"
    "  -h, --help                this text\n"
    "  --version                 the version\n"
    "\n"
    "Exit codes: 0 every check passed; 1 a check failed (the report lists each);\n"
    "2 wrong usage or a file or the line could not be set up; 3 the driver did not\n"
    "answer at the start. The scenario format is described in docs/zarnsim.md.\n";

// Runs in signal context, so it does nothing but set the flag; printing and closing stay with the
// normal flow, which reads the flag when it picks the verdict and the exit code.
void OnSignal(int) { StopRequested = 1; }

// Returns the exit code for wrong usage, so that main can report and end in one statement with
// return Usage(...).
int Usage(const std::string& why) {
    fprintf(stderr, "zarnsim: %s (see --help)\n", why.c_str());
    return 2;
}

// Takes a decimal number only if the whole string is one and it lies within min..max, both
// included. A number too big for long is clamped by strtol to the limits of long, and so fails the
// range check as well.
bool ToLong(const char* s, long min, long max, long* out) {
    char* end = nullptr;
    long v = strtol(s, &end, 10);
    // *end catches trailing characters ("12x" stops at the x). The empty string needs its own
    // test, since there end points at the terminator just as after a good number.
    if (!*s || *end || v < min || v > max) return false;
    *out = v;
    // *out is written only on success, so a rejected value leaves the caller's default or its "not
    // given" mark in place.
    return true;
}

// Same contract as ToLong for fractions: the whole string must be the number, so one per cent is
// given as 0.01, while "1%" is refused at the percent sign.
bool ToDouble(const char* s, double min, double max, double* out) {
    char* end = nullptr;
    double v = strtod(s, &end);
    if (!*s || *end || v < min || v > max) return false;
    *out = v;
    return true;
}

// Called on both ways out of a started run, after a failed wait for the driver too; the counts in
// st are then still zero. tx counts the faults put on bytes going to the driver, rx those on bytes
// coming from it.
void PrintReport(const Scenario& sc, const Stats& st, const Options& opt, const FaultStats& tx, const FaultStats& rx,
                 const Report& report, bool interrupted) {
    printf("zarnsim: scenario %s: %zu steps, %zu terminals, %s\n", sc.name.c_str(), sc.steps.size(),
           sc.Terminals().size(), sc.framed ? "framed" : "plain");
    printf("  messages %ld, replies %ld, repeats %ld, duplicate replies %ld, NAKs received %ld, NAKs sent %ld,\n"
           "  damaged frames %ld, probes %ld, time-outs %ld, stray messages %ld,\n"
           "  frames with the check byte 0x15: %ld\n",
           st.messages, st.replies, st.repeats, st.duplicates, st.naks_received, st.naks_sent, st.damaged, st.probes,
           st.timeouts, st.stray, st.nak_checks);
    // Failure replies are shown only when asking again is switched on; the number of tries and the
    // pause are the final ones, after any command-line override.
    if (sc.retry_tries > 0)
        printf("  failure replies %ld, each request asked again up to %d times after %d ms\n", st.failure_replies,
               sc.retry_tries, sc.retry_pause_ms);
    // Splits have a test of their own, so that a run with split writes but no line faults still
    // gets this line.
    if (opt.faults.Active() || opt.faults.split > 0)
        printf("  faults to the driver: %ld corrupted, %ld dropped, %ld duplicated, %ld splits;"
               " from the driver: %ld corrupted, %ld dropped, %ld duplicated\n",
               tx.corrupted, tx.dropped, tx.duplicated, tx.splits, rx.corrupted, rx.dropped, rx.duplicated);
    // Notes are for information and leave the verdict alone; a single entry in failures is enough
    // for FAIL.
    for (const std::string& n : report.notes) printf("  note %s\n", n.c_str());
    for (const std::string& f : report.failures) printf("FAIL %s\n", f.c_str());
    if (interrupted) printf("zarnsim: interrupted\n");
    // Uses the same condition as main's last return, so the printed verdict and the exit code 0 or
    // 1 agree after a run. Change both together.
    printf("zarnsim: %s\n", report.failures.empty() && !interrupted ? "PASS" : "FAIL");
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    std::string scenario_arg = "smoke", device, settings = "115200,E,7,1", com1, framing;
    bool setup = false, write_only = false, wait = true;
    // -1 marks an option that was not given, so that the scenario's own value stays. verbosity and
    // online have no counterpart that is consulted in the scenario, and so start with their real
    // defaults.
    long verbosity = 3, online = 2, timeout = -1, answer_timeout = -1, seed = -1;
    double faults = -1, split = -1;
    long split_delay = -1;
    long retry_tries = -1, retry_pause = -1;
    bool kinds_given = false;
    std::string kinds, fault_dir = "both";
    long max_per = 1;

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Fetches the argument after the option and moves i past it, so the loop does not take it
        // for an option. It is taken as it stands, even if it begins with a dash; at the end of
        // the list nothing moves and v stays null.
        auto value = [&](const char** out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        // Fresh for each option: when a branch turns a value down, v still holds it for the error
        // message below, and null there means that no value followed.
        const char* v = nullptr;
        if (a == "-h" || a == "--help") {
            fputs(kUsage, stdout);
            return 0;
        } else if (a == "--version") {
            puts("zarnsim " ZARN_VERSION);
            return 0;
        } else if (a == "--list") {
            for (const std::string& n : BuiltinNames()) puts(n.c_str());
            return 0;
        } else if (a == "--print-scenario") {
            std::string text;
            // The text goes through BuiltinScenario only, so a scenario file's path is not
            // accepted here, unlike with --scenario.
            if (!value(&v) || !BuiltinScenario(v, &text)) return Usage("--print-scenario needs a built-in name");
            fputs(text.c_str(), stdout);
            return 0;
        } else if ((a == "-s" || a == "--scenario") && value(&v)) {
            scenario_arg = v;
        } else if ((a == "-d" || a == "--dir") && value(&v)) {
            opt.dir = v;
        } else if (a == "--setup") {
            setup = true;
        } else if (a == "--write-fixtures") {
            write_only = true;
        } else if (a == "--com1" && value(&v)) {
            com1 = v;
        } else if (a == "--verbosity" && value(&v) && ToLong(v, 0, 5, &verbosity)) {
        } else if (a == "--online" && value(&v) && ToLong(v, 0, 3600, &online)) {
        } else if (a == "--device" && value(&v)) {
            device = v;
        } else if (a == "--settings" && value(&v)) {
            settings = v;
        } else if (a == "--framing" && value(&v) && (std::string(v) == "framed" || std::string(v) == "plain")) {
            framing = v;
        } else if (a == "--timeout" && value(&v) && ToLong(v, 100, 600000, &timeout)) {
        } else if (a == "--answer-timeout" && value(&v) && ToLong(v, 100, 600000, &answer_timeout)) {
        } else if (a == "--start-timeout" && value(&v)) {
            long t = 0;
            if (!ToLong(v, 100, 3600000, &t)) return Usage("--start-timeout needs milliseconds");
            opt.start_timeout_ms = int(t);
        } else if (a == "--give-up" && value(&v)) {
            long g = 0;
            if (!ToLong(v, 1000, 3600000, &g)) return Usage("--give-up needs milliseconds (at least 1000)");
            opt.give_up_ms = int(g);
        } else if (a == "--no-wait") {
            wait = false;
            // The hello question is answered by an entry in the fixture's config.neb; a driver
            // running with another configuration may not have it.
            opt.probe = false;  // the hello question may have no answer
        } else if (a == "--no-nak") {
            opt.nak_on_damage = false;
        } else if (a == "--lossy") {
            opt.lossy = true;
        } else if (a == "--retry-failed" && value(&v) && ToLong(v, 0, 100000, &retry_tries)) {
        } else if (a == "--retry-pause" && value(&v) && ToLong(v, 0, 60000, &retry_pause)) {
        } else if (a == "--seed" && value(&v) && ToLong(v, 0, 2000000000, &seed)) {
        } else if (a == "--faults" && value(&v) && ToDouble(v, 0, 1, &faults)) {
        } else if (a == "--fault-kinds" && value(&v)) {
            kinds = v;
            kinds_given = true;
        } else if (a == "--fault-dir" && value(&v) &&
                   (std::string(v) == "tx" || std::string(v) == "rx" || std::string(v) == "both")) {
            fault_dir = v;
        } else if (a == "--max-faults-per-message" && value(&v) && ToLong(v, 0, 1000, &max_per)) {
        } else if (a == "--split" && value(&v) && ToDouble(v, 0, 1, &split)) {
        } else if (a == "--split-delay" && value(&v) && ToLong(v, 0, 500, &split_delay)) {
        } else if (a == "--verbose") {
            opt.verbose = true;
        } else if (a == "--trace") {
            opt.trace = true;
        } else {
            // Reached when no branch took the option, which includes a known one with a refused
            // value. For "--timeout 50" the value is fetched, ToLong refuses it as below 100, the
            // remaining branches do not match the name, and this list turns the case into "a
            // missing or bad value for --timeout: '50'" instead of an unknown option.
            static const char* valued[] = {"-s", "--scenario", "-d", "--dir", "--com1", "--verbosity", "--online",
                                           "--device", "--settings", "--framing", "--timeout", "--answer-timeout",
                                           "--seed", "--faults", "--fault-kinds", "--fault-dir",
                                           "--max-faults-per-message", "--split", "--split-delay",
                                           "--retry-failed", "--retry-pause"};
            for (const char* name : valued)
                if (a == name) return Usage("a missing or bad value for " + a + (v ? std::string(": '") + v + "'" : ""));
            return Usage("unknown option '" + a + "'");
        }
    }

    // The scenario: a built-in name or a file.
    std::string text, err;
    // Built-in names win: a file in the current directory with the name of a built-in scenario is
    // not read under that bare name.
    if (!BuiltinScenario(scenario_arg, &text) && !ReadWholeFile(scenario_arg, &text))
        return Usage("no built-in scenario and no readable file '" + scenario_arg + "'");
    Scenario sc;
    if (ParseScenario(text, &sc, &err) != 0) {
        fprintf(stderr, "zarnsim: %s: %s\n", scenario_arg.c_str(), err.c_str());
        return 2;
    }
    // A scenario without a name of its own is reported under the argument that selected it.
    if (sc.name.empty()) sc.name = scenario_arg;
    // Overrides come after parsing, because ParseScenario fills in the values they replace.
    if (!framing.empty()) sc.framed = framing == "framed";
    if (timeout > 0) sc.timeout_ms = int(timeout);
    if (answer_timeout > 0) sc.answer_timeout_ms = int(answer_timeout);
    // Tested with >= 0 because zero is a real setting here: "--retry-failed 0" switches off the
    // retries a scenario asks for. The two time-outs above cannot be zero, as ToLong takes them
    // only from 100 up.
    if (retry_tries >= 0) sc.retry_tries = int(retry_tries);
    if (retry_pause >= 0) sc.retry_pause_ms = int(retry_pause);

    // Zero counts as given here too, so "--faults 0" runs a scenario that has a fault rate of its
    // own without faults.
    opt.faults.rate = faults >= 0 ? faults : sc.fault_rate;
    opt.faults.split = split >= 0 ? split : sc.split;
    opt.faults.split_delay_ms = split_delay >= 0 ? int(split_delay) : sc.split_delay_ms;
    // This seed also feeds StandardFixture below, so --seed changes the contents of the files
    // together with the pattern of faults.
    opt.faults.seed = seed >= 0 ? uint64_t(seed) : sc.seed;
    opt.faults.max_per_unit = int(max_per);
    // Each direction is on unless the other one alone was chosen; "both" therefore passes both
    // tests.
    opt.faults.on_tx = fault_dir != "rx";
    opt.faults.on_rx = fault_dir != "tx";
    // The list is parsed only if the option was given; a separate flag records that, so an empty
    // list is handed to the parser too and not mistaken for an absent option.
    if (kinds_given && !ParseFaultKinds(kinds, opt.faults)) return Usage("--fault-kinds takes corrupt,drop,dup");
    // Only a warning: the run goes on, and a changed byte in a plain message can then show up as a
    // failed check.
    if (opt.faults.Active() && !sc.framed)
        fprintf(stderr, "zarnsim: warning: plain messages carry no check byte; line faults will not be repaired\n");

    Fixture fx = StandardFixture(opt.faults.seed, sc.first0, sc.last0, sc.first1, sc.last1);
    ConfigSettings cfg;
    cfg.framed = sc.framed;
    cfg.verbosity = int(verbosity);
    cfg.online = int(online);
    cfg.extra = sc.config;

    // Ends before any line is opened, so the files can be prepared on a machine without the
    // device. It also takes precedence over --setup when both are given.
    if (write_only) {
        cfg.device = com1.empty() ? "/dev/ttyS0" : com1;
        if (WriteFixture(fx, cfg, opt.dir, &err) != 0) {
            fprintf(stderr, "zarnsim: %s\n", err.c_str());
            return 2;
        }
        printf("zarnsim: fixture files written to %s\n", opt.dir.c_str());
        return 0;
    }

    Line line;
    // The line is opened before the files are written because the pseudo-terminal's path, which
    // becomes COM1, exists only from here on.
    if ((device.empty() ? OpenPtyLine(line, &err) : OpenDeviceLine(line, device, settings, &err)) != 0) {
        fprintf(stderr, "zarnsim: %s\n", err.c_str());
        return 2;
    }
    if (setup) {
        cfg.device = com1.empty() ? line.path : com1;
        // The driver must run at the device's speed, so the baud rate is the part of the settings
        // before the first comma: "9600,E,7,1" gives "9600". On a pseudo-terminal the default of
        // ConfigSettings stays.
        if (!device.empty()) cfg.baud = settings.substr(0, settings.find(','));
        if (WriteFixture(fx, cfg, opt.dir, &err) != 0) {
            fprintf(stderr, "zarnsim: %s\n", err.c_str());
            return 2;
        }
    }
    // Printed after the files are in place, so a script that waits for this line can start the
    // driver at once.
    printf("zarnsim: line %s\n", line.path.c_str());
    if (setup) printf("zarnsim: fixture files written to %s\n", opt.dir.c_str());
    // Standard output to a pipe is buffered in blocks; without the flush a waiting script would
    // not see the path while zarnsim in turn waits for the driver.
    fflush(stdout);

    // Until this point a signal ends the program in the default way, without a report.
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    // Writing to a pipe whose reader has gone then fails with an error instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);

    Report report;
    Stats stats;
    FaultStats tx, rx;
    if (wait) {
        // A stop during the wait counts as an interrupted run (1); only a driver that stays silent
        // gives 3, so scripts can tell the two apart.
        if (WaitForDriver(line, sc.framed, opt, report) != 0) {
            PrintReport(sc, stats, opt, tx, rx, report, StopRequested != 0);
            return StopRequested ? 1 : 3;
        }
        printf("zarnsim: the driver answers\n");
        fflush(stdout);
    }
    // Fills report, stats and both fault counters, which PrintReport then reads; skipping the wait
    // with --no-wait leads straight here.
    RunScenario(sc, fx, line, opt, report, stats, &tx, &rx);
    PrintReport(sc, stats, opt, tx, rx, report, StopRequested != 0);
    CloseLine(line);
    return report.failures.empty() && !StopRequested ? 0 : 1;
}
