// A simulated terminal: the request series it runs for each step, the copies
// it keeps of what it received (the preload file, the files of the load
// lists as terminal records, the "X."/"W." archives as bytes), and the checks
// that compare them, byte for byte, with the PC side at the end of a step.
#pragma once

#include "fixture.h"
#include "scenario.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim {

// Failures and notes of a run.
struct Report {
    std::vector<std::string> failures;
    std::vector<std::string> notes;
    void Fail(int term, int line, const std::string& what);
    void Note(int term, int line, const std::string& what);
};

// What a terminal asks next.
struct Request {
    std::string body;      // without the terminal digit
    bool replying = true;  // the driver answers it at once
};

// Progress through one step.
struct StepRun {
    int phase = 0;
    long pos = 1;           // byte position or record number
    int index = 0;          // level, function, file-pack index
    bool first = true;      // the next request is the first of a transfer
    bool done = false;
    bool failed = false;
    bool last_was_records = false;  // "D.": the last request carried records
    std::string file;       // "C."/"D.": the file in progress (terminal-side name)
    char mode = 'D';        // "C.": 'D' every record, 'M' numbered changes
    std::vector<std::string> files_seen;
    std::map<std::string, char> modes;
    std::vector<std::string> records;  // "D.": what is to be sent for `file`
    size_t rec_next = 0, rec_batch = 0;
    std::map<std::string, std::vector<std::string>> sent;  // "D.": records sent per file
    long v_taken = 0;       // "V.": bytes packed into the request in flight
    int requests = 0, repeats = 0, empty = 0;
    int tries = 0;          // interactive: times sent
    int failure_replies = 0;  // failure replies, each asked again
    int retries = 0;          // times the request in flight was asked again after a failure reply
    bool retry_wait = false;  // the last reply was a failure: the same request again
    bool pause = false;       // the next request waits the retry pause
    bool sent_message = false;
    int64_t deadline = 0;   // interactive: end of the wait for an answer
};

struct Terminal {
    int n = 0;
    const Group* group = nullptr;
    std::string ob3;                                          // "Z."
    std::map<std::string, std::vector<std::string>> files;    // "C.": records by terminal-side name
    std::map<std::string, std::string> archives;              // "X."/"W.": bytes by PC file
    bool load_done = false;   // a "C." series ended since the last preload: the next one updates
    uint16_t seq = 100;       // number of the next "C."/"D." request
    StepRun run;
};

struct Context {
    const Fixture* fx = nullptr;
    std::string dir;  // the driver's working directory
    Report* report = nullptr;
    // Sends of an interactive message before it fails for want of an
    // answer; a line that loses messages needs more, as a real terminal
    // keeps asking.
    int answer_tries = 3;
    // Failure replies asked again per request (the driver could not store
    // the data, e.g. on a full disk); 0: a failure reply fails the step.
    int retry_tries = 0;
};

void BeginStep(Terminal& t, const Step& st);
// The next request of the step; false when it has nothing to send (it is
// done, or waits for an interactive answer).
bool NextRequest(Terminal& t, const Step& st, const Context& cx, Request* rq);
// The driver's reply to the request last taken from NextRequest.
void TakeReply(Terminal& t, const Step& st, const Context& cx, const std::string& reply);
// A message for this terminal that answers no request: from the PC
// application, or (from_debugger) a "/CMD" command of the debugger.
void TakeAnswer(Terminal& t, const Step& st, const Context& cx, const std::string& text, bool from_debugger);
// Interactive steps: the wait for an answer ran out.
void AnswerTimedOut(Terminal& t, const Step& st, const Context& cx, int answer_timeout_ms);

// The type byte of an "X."/"W." request: bit 0x04 the terminal's own file;
// bit 0x40 with 0x08 clear asks "W." for every record.
char TypeByte(bool own, bool all);

// Helpers shared with the tests.
std::string PackForLink(const std::string& bytes, int room, int compress, int* taken);
std::string UnpackFromLink(const std::string& packed);
// Splits a "W." reply into (record number, packed record) entries; false
// when it is not a well-formed list of entries.
bool ParseUpdateEntries(const std::string& reply, std::vector<std::pair<long, std::string>>* entries);

}  // namespace sim
