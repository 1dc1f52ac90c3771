// Scenarios: what the network controller and its terminals do, step by step.
// A scenario is a small text file (or one of the built-in ones); the format
// is documented in docs/zarnsim.md and by --help-scenario.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class Action {
    Preload,    // "B." F-1 levels, F-2 functions, F-3 barcode, F-4 file pack
    Ob3,        // "Z." the preload file
    Load,       // "C." the load list, or the update list after a completed load
    XLoad,      // "X." a whole archive
    WUpdate,    // "W." the records that changed
    Download,   // "D." the download list
    VDownload,  // "V." a file sent to the PC
    Message,    // an interactive message for the PC application
    Debug,      // "Y." a message for the debugger
    Ask,        // the controller asks a setup question
    Ripeto,     // the controller sends "Ripeto"
    Edit,       // the PC side changes an archive between steps
    Wait,       // a pause
    Fill,       // the controller fills the working directory's file system
    Free,       // the controller removes what Fill wrote
};

const char* ActionName(Action a);

struct Step {
    Action action = Action::Wait;
    int line = 0;               // line in the scenario text
    std::vector<int> terms;     // "on" list; empty: every terminal
    bool with_next = false;     // '&' at the end: runs together with the next step
    std::string name;           // archive or file name; Ask: the key
    std::string text;           // Message/Debug: the body; Ask: the expected value
    bool has_value = false;     // Ask: an answer is expected
    bool own = false, own_given = false, all = false, expect_fail = false;
    enum Expect { NoWait, AnyAnswer, ExactAnswer, NoAnswer } expect = NoWait;
    std::string answer;         // ExactAnswer
    std::string op;             // Edit: change, grow, shrink
    int count = 0;              // Edit: records; Wait: milliseconds; Fill: replies, Free: failure replies to wait for
};

// The steps the controller runs itself, not a terminal.
bool IsControllerStep(Action a);

struct Scenario {
    std::string name;
    bool framed = true;
    int first0 = 1, last0 = 2;     // terminals of group 0
    int first1 = 0, last1 = -1;    // group 1 (none when last1 < first1)
    int timeout_ms = 3000;         // reply time-out
    int answer_timeout_ms = 3000;  // wait for an interactive answer
    int think_ms = 0;              // pause of a terminal between requests
    // A failure reply (the driver could not store or serve the request) is
    // asked again this many times, after retry_pause_ms each; 0: it fails
    // the step.
    int retry_tries = 0;
    int retry_pause_ms = 100;
    std::vector<std::string> config;  // extra config.neb lines
    // Defaults for fault injection and the seed; the command line overrides.
    double fault_rate = 0;
    double split = 0;
    int split_delay_ms = 20;
    uint64_t seed = 1;
    std::vector<Step> steps;

    std::vector<int> Terminals() const;
};

// Parses a scenario text. 0, or -1 with "line N: ..." in *err.
int ParseScenario(const std::string& text, Scenario* sc, std::string* err);
// A built-in scenario by name; false if there is none.
bool BuiltinScenario(const std::string& name, std::string* text);
std::vector<std::string> BuiltinNames();

// "<xx>" forms turned into their bytes ("A<01>B" -> 'A', 0x01, 'B').
bool Unescape(const std::string& in, std::string* out);

}  // namespace sim
