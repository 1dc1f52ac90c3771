// The network controller: it puts the terminals' requests on the line, reads
// the driver's replies and hands each to the terminal it answers, repeats a
// request after a NAK, a damaged reply or a time-out, and asks its own setup
// questions.
//
// Which request a reply answers. The driver handles messages one at a time
// in the order they arrive and writes each reply before it reads on, so the
// replies come in the order of the requests. Every message sent is kept in
// a queue in sending order. A reply for terminal T answers T's oldest
// message in the queue, and every message sent before that one will get no
// reply any more (lost, or one that is never answered). A NAK or a damaged
// reply ends the oldest message. A terminal does not send its next request
// while a copy of its current one may still be answered; so a repeat never
// lets a late reply be taken for the answer to a newer request.
#pragma once

#include "faults.h"
#include "fixture.h"
#include "line.h"
#include "link_codec.h"
#include "scenario.h"
#include "terminal.h"

#include <csignal>
#include <string>

namespace sim {

// Set by SIGINT/SIGTERM: the run stops at the next turn of its loop.
extern volatile sig_atomic_t StopRequested;

struct Options {
    std::string dir = ".";       // the driver's working directory
    FaultConfig faults;
    bool trace = false;          // every message on standard error
    bool verbose = false;        // a line per terminal and step
    bool lossy = false;          // time-outs and NAKs are expected (the driver may restart)
    bool nak_on_damage = true;   // answer a damaged reply with a NAK, as the controller does
    int start_timeout_ms = 30000;
    int give_up_ms = 60000;      // one request's repeats end after this long
    std::string hello_key = kHelloKey, hello_value = "1";
    bool probe = true;           // ask the hello question when a reply is overdue
};

struct Stats {
    long messages = 0, repeats = 0, replies = 0, duplicates = 0;
    long naks_received = 0, naks_sent = 0, damaged = 0, timeouts = 0, stray = 0, nak_checks = 0, probes = 0;
    long failure_replies = 0;  // replies saying the driver could not store or serve a request
};

// Waits until the driver answers the controller's hello question. 0, or -1
// after start_timeout_ms.
int WaitForDriver(Line& line, bool framed, const Options& opt, Report& report);

// Runs every step of the scenario. Returns 0 when the run went through (the
// report then says whether every check passed).
int RunScenario(const Scenario& sc, const Fixture& fx, Line& line, const Options& opt, Report& report, Stats& stats,
                FaultStats* tx = nullptr, FaultStats* rx = nullptr);

}  // namespace sim
