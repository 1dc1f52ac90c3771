#include "controller.h"

#include "sim_common.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>

namespace sim {

volatile sig_atomic_t StopRequested = 0;

namespace {

constexpr int kController = -1;
constexpr int kRepeatDelayMs = 10;
constexpr int kNakHoldMs = 20;
// Probes. When a reply is overdue (the line quiet for kProbeMs), or soon
// after a NAK or a damaged reply (kProbeSoonMs), the controller asks its hello
// question again. The driver answers messages in order, so the probe's answer
// comes after whatever the driver still had to say about earlier messages:
// every message before the probe that has no reply by then is lost, and its
// terminal repeats it at once, without waiting for the full reply time-out
// and without the risk of taking a late reply for the answer to a newer
// request. A probe that the driver answers with its NAK (it saw a damaged
// frame) is followed by another one.
// The probe questions differ (kProbeKeys of them, asked in turn), so that an
// answer names the probe it answers and older probes cannot hide it.
constexpr int kProbeMs = 300;
constexpr int kProbeSoonMs = 150;
constexpr int kProbeAgainMs = 300;
// "fill" refuses a file system with more room than this: it is meant for a
// small one made for the run, never for the disk the machine lives on.
constexpr uint64_t kFillMaxBytes = 256ull << 20;

// One message in the queue of messages sent, oldest first.
struct Sent {
    int term = 0;
    bool replying = false;
    int64_t at = 0;
    bool probe = false;  // the controller's probe, not a flight
    int probe_index = 0; // which of the probe questions
};

// A terminal's (or the controller's) request on the line.
struct Flight {
    bool open = false;      // sent, and not yet done with
    bool answered = false;
    bool replying = true;
    std::string text;       // the whole message: digit, body
    int copies = 0;         // copies in the queue that may still be answered
    int64_t resend_at = 0;  // a repeat is due (0: none)
    int64_t started = 0;
    int64_t ready_at = 0;   // the next request not before this (think time)
    std::string first_reply;
};

// The steps one terminal (or the controller) works through in a step group.
struct Track {
    std::deque<const Step*> steps;
    const Step* cur = nullptr;
    bool cur_done = true;
    int64_t deadline = 0;  // controller: end of a wait or of a quiet period
    bool quiet_wait = false;
    long counted_from = 0;  // controller, fill/free: the count when the step began
};

uint64_t Mix(uint64_t seed, const std::string& s) {
    uint64_t h = seed ^ 0x51ED27A1u;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001B3ull;
    return h;
}

struct Ctl {
    const Scenario& sc;
    const Fixture& fx;
    Line& line;
    const Options& opt;
    Report& report;
    Stats& stats;
    Context cx;
    RxParser parser;
    FaultLine txf, rxf;
    Rng split_rng;
    std::deque<Sent> queue;
    std::map<int, Terminal> terms;
    std::map<int, Flight> flights;
    std::map<int, Track> tracks;
    int64_t last_activity = 0;  // last byte read or last request written (probes do not count)
    int64_t probe_at = 0;       // when the last probe went out
    bool suspicious = false;    // a NAK or a damaged reply since the last good reply
    int next_probe = 0;
    long group_replies = 0;     // replies handed to the terminals in this step group
    long group_failures = 0;    // of them, failure replies

    int ProbeIndexOf(const std::string& body) {
        for (int k = 0; k < kProbeKeys; ++k)
            if (body == ProbeValue(k)) return k;
        return -1;
    }
    bool strict = false;

    Ctl(const Scenario& s, const Fixture& f, Line& l, const Options& o, Report& r, Stats& st)
        : sc(s), fx(f), line(l), opt(o), report(r), stats(st),
          txf(o.faults, o.faults.on_tx, 1), rxf(o.faults, o.faults.on_rx, 2), split_rng(o.faults.seed * 7 + 3) {
        cx.fx = &fx;
        cx.dir = opt.dir;
        cx.report = &report;
        parser.framed_mode = sc.framed;
        strict = !opt.lossy && !opt.faults.Active();
        if (!strict) cx.answer_tries = 20;
        cx.retry_tries = sc.retry_tries;
        for (int n : sc.Terminals()) {
            Terminal t;
            t.n = n;
            t.group = GroupOfTerminal(fx, n);
            terms[n] = t;
        }
    }

    // The scenario line a report is about: the terminal's step, else any
    // step running now.
    int StepLine(int term) {
        auto it = tracks.find(term);
        if (it != tracks.end() && it->second.cur) return it->second.cur->line;
        for (auto& [t, tr] : tracks)
            if (tr.cur) return tr.cur->line;
        return 0;
    }

    void Anomaly(int term, const std::string& what) {
        if (strict) report.Fail(term, StepLine(term), what);
        else if (opt.verbose) report.Note(term, StepLine(term), what);
    }

    void Trace(const char* dir, const std::string& bytes, int64_t now) {
        if (opt.trace) fprintf(stderr, "zarnsim %6lld %s %s\n", (long long)(now % 1000000), dir, Visible(bytes).c_str());
    }

    // ---- sending ----

    void Write(const std::string& text, int64_t now) {
        std::string bytes = Encode(text, sc.framed);
        Trace("tx", bytes, now);
        bytes = txf.Apply(bytes, -1);
        QueueWrite(line, SplitWrite(bytes, opt.faults, split_rng, txf.stats));
    }

    void SendFlight(int term, int64_t now) {
        Flight& f = flights[term];
        Write(f.text, now);
        queue.push_back({term, f.replying, now});
        last_activity = now;
        if (f.replying) ++f.copies;
        ++stats.messages;
    }

    void Open(int term, const std::string& body, bool replying, int64_t now) {
        Flight& f = flights[term];
        f = Flight();
        f.open = true;
        f.replying = replying;
        f.started = now;
        std::string lead = term == kController ? "/" : std::string(1, TermDigit(term));
        if (sc.framed && CheckByte(lead + body) == kNak) ++stats.nak_checks;
        f.text = lead + body;
        SendFlight(term, now);
        if (!replying) CloseFlight(term, now);
    }

    void CloseFlight(int term, int64_t now) {
        Flight& f = flights[term];
        f.open = false;
        f.ready_at = now + sc.think_ms;
        // A failure reply: the same request again, after the pause.
        if (term != kController && terms[term].run.pause)
            f.ready_at = now + std::max(sc.think_ms, sc.retry_pause_ms);
    }

    // ---- the queue ----

    // A message that will get no reply any more.
    void Lose(const Sent& e, int64_t now) {
        if (!e.replying || e.probe) return;
        Flight& f = flights[e.term];
        if (f.copies > 0) --f.copies;
        if (!f.open || f.copies > 0) return;
        if (f.answered) CloseFlight(e.term, now);
        else f.resend_at = now + kRepeatDelayMs;
    }

    void PopFront(int64_t now) {
        Sent e = queue.front();
        queue.pop_front();
        Lose(e, now);
    }

    // A reply for term: false when term has no message waiting for one.
    bool MatchReply(int term, const std::string& body, int64_t now) {
        auto mine = [&](const Sent& e) { return e.term == term && e.replying && !e.probe; };
        auto it = std::find_if(queue.begin(), queue.end(), mine);
        if (term == kController) {
            // A probe's answer names its probe; any other answer is the
            // question's. Either way every message before the one answered
            // will get nothing more.
            int k = ProbeIndexOf(body);
            auto p = std::find_if(queue.begin(), queue.end(), [&](const Sent& e) { return e.probe && e.probe_index == k; });
            if (k >= 0 && p != queue.end()) it = p;
        }
        if (it == queue.end()) return false;
        suspicious = false;
        size_t before = size_t(it - queue.begin());
        for (size_t i = 0; i < before; ++i) PopFront(now);
        bool probe = queue.front().probe;
        queue.pop_front();
        ++stats.replies;
        if (probe) return true;
        Flight& f = flights[term];
        if (f.copies > 0) --f.copies;
        if (!f.open) {
            ++stats.stray;
            Anomaly(term, "reply after the request was given up: '" + Visible(body) + "'");
            return true;
        }
        if (!f.answered) {
            f.answered = true;
            f.first_reply = body;
            Deliver(term, body);
        } else {
            ++stats.duplicates;
            // Both copies reached the driver. A firmware request must get its
            // saved reply again, a chunk the same bytes; only an update may
            // differ, when its time allowance cut the second scan elsewhere.
            std::string what = "the repeated request '" + Visible(f.text) + "' was answered '" + Visible(body) +
                               "', the first copy '" + Visible(f.first_reply) + "'";
            bool update = f.text.size() > 2 && f.text.compare(1, 2, "W.") == 0;
            if (body != f.first_reply) {
                if (update) report.Note(term, StepLine(term), what);
                else report.Fail(term, StepLine(term), what);
            }
        }
        if (f.copies == 0) CloseFlight(term, now);
        return true;
    }

    void Deliver(int term, const std::string& body) {
        Track& tr = tracks[term];
        if (!tr.cur) return;
        if (term == kController) {
            const Step& st = *tr.cur;
            if (body != st.text)
                report.Fail(term, st.line, "question '" + st.name + "' answered '" + Visible(body) + "', expected '" +
                                               Visible(st.text) + "'");
            tr.cur_done = true;
            return;
        }
        Terminal& t = terms[term];
        int failures_before = t.run.failure_replies;
        TakeReply(t, *tr.cur, cx, body);
        ++group_replies;
        group_failures += t.run.failure_replies - failures_before;
        stats.failure_replies += t.run.failure_replies - failures_before;
    }

    // ---- receiving ----

    void OnMessage(const RxEvent& e, int64_t now) {
        const std::string& text = e.text;
        if (text.empty()) {
            Anomaly(kController, "empty message: " + Hex(e.raw));
            return;
        }
        if (text.compare(0, 4, "/CMD") == 0 && text.size() >= 5) {
            int term = static_cast<signed char>(text[4]) - '0';
            Async(term, text.substr(5), true);
            return;
        }
        int term = static_cast<signed char>(text[0]) - '0';
        if (term == kController) {
            if (MatchReply(kController, text.substr(1), now)) return;
            Track& tr = tracks[kController];
            if (tr.cur && tr.quiet_wait)
                report.Fail(kController, tr.cur->line,
                            "the driver answered '" + Visible(text) + "' where no answer belongs");
            else {
                ++stats.stray;
                Anomaly(kController, "message for the controller that answers nothing: '" + Visible(text) + "'");
            }
            return;
        }
        if (!terms.count(term)) {
            ++stats.stray;
            Anomaly(kController, "message for terminal " + std::to_string(term) + ", which is not simulated: '" +
                                     Visible(text) + "'");
            return;
        }
        if (MatchReply(term, text.substr(1), now)) return;
        Async(term, text.substr(1), false);
    }

    void Async(int term, const std::string& text, bool from_debugger) {
        if (!terms.count(term)) {
            ++stats.stray;
            Anomaly(kController, "command for terminal " + std::to_string(term) + ", which is not simulated");
            return;
        }
        Track& tr = tracks[term];
        if (!tr.cur) {
            report.Note(term, 0, "message between steps: '" + Visible(text) + "'");
            return;
        }
        TakeAnswer(terms[term], *tr.cur, cx, text, from_debugger);
    }

    void OnEvent(const RxEvent& e, int64_t now) {
        if (e.kind == RxEvent::Damaged)
            Trace(("rx(damaged: " + e.why + (e.whole ? ")" : ", part of a frame)")).c_str(), e.raw, now);
        else
            Trace("rx", e.raw, now);
        switch (e.kind) {
        case RxEvent::Message: OnMessage(e, now); break;
        case RxEvent::Nak:
            ++stats.naks_received;
            Anomaly(kController, "NAK from the driver: " + Hex(e.raw));
            if (!queue.empty()) PopFront(now);
            suspicious = true;
            break;
        case RxEvent::Damaged:
            ++stats.damaged;
            if (strict || !opt.faults.on_rx)
                report.Fail(kController, StepLine(kController),
                            "bad frame from the driver (" + e.why + "): " + Hex(e.raw));
            // A damaged reply ends the oldest message, as a NAK does; not
            // while an interactive answer may come, which is not in the queue.
            if (e.whole && !queue.empty() && !AwaitingAnswers()) PopFront(now);
            suspicious = true;
            if (opt.nak_on_damage && sc.framed) {
                QueueWrite(line, {Piece{std::string(1, char(kNak)), 0}});
                line.hold_until = now + kNakHoldMs;
                ++stats.naks_sent;
                Trace("tx", std::string(1, char(kNak)), now);
            }
            break;
        }
    }

    bool AwaitingAnswers() {
        for (auto& [term, tr] : tracks) {
            if (!tr.cur || term == kController) continue;
            const StepRun& r = terms[term].run;
            if ((tr.cur->action == Action::Message || tr.cur->action == Action::Debug) && r.sent_message && !r.done)
                return true;
        }
        return false;
    }

    void Receive(int64_t now) {
        std::string bytes;
        ReadAvailable(line, &bytes);
        if (bytes.empty()) return;
        last_activity = now;
        bytes = rxf.Apply(bytes, sc.framed ? kEnd : kCr);
        std::vector<RxEvent> events;
        parser.Feed(bytes, events);
        for (const RxEvent& e : events) OnEvent(e, now);
    }

    void CheckTimeouts(int64_t now) {
        while (!queue.empty() && !queue.front().replying && now - queue.front().at > sc.timeout_ms) queue.pop_front();
        if (queue.empty()) return;
        if (!line.out.empty() && line.out.front().not_before > now) return;  // a split write still going out
        int64_t quiet = now - std::max(last_activity, queue.front().at);
        bool outstanding = std::any_of(queue.begin(), queue.end(), [](const Sent& e) { return e.replying && !e.probe; });
        int after = suspicious ? kProbeSoonMs : kProbeMs;
        if (opt.probe && outstanding && quiet >= after && now - probe_at >= (suspicious ? kProbeSoonMs : kProbeAgainMs)) {
            probe_at = now;
            Write("/" + ProbeKey(opt.hello_key, next_probe), now);
            queue.push_back({kController, true, now, true, next_probe});
            next_probe = (next_probe + 1) % kProbeKeys;
            ++stats.probes;
        }
        if (quiet < sc.timeout_ms) return;
        ++stats.timeouts;
        Anomaly(queue.front().term, "no reply within " + std::to_string(sc.timeout_ms) + " ms to '" +
                                        Visible(flights[queue.front().term].text) + "'");
        DiscardPending(line);
        parser.Reset();
        while (!queue.empty()) PopFront(now);
    }

    // ---- steps ----

    void DoEdit(const Step& st) {
        std::set<std::string> paths;
        std::string decl;
        for (const Group& g : fx.groups)
            for (auto* list : {&g.object.agg_first, &g.object.agg_files})
                for (const std::string& entry : *list) {
                    ListEntry e = ParseListEntry(entry, false);
                    if (e.name != st.name) continue;
                    decl = DeclarationOf(g, e.name);
                    if (e.per_terminal)
                        for (int t = g.first; t <= g.last; ++t) paths.insert(PcFileOf(e, t));
                    else
                        paths.insert(PcFileOf(e, g.first));
                }
        if (const TransferArchive* a = FindTransfer(fx, st.name)) {
            decl = a->decl;
            if (a->own)
                for (int t : sc.Terminals()) paths.insert(TransferFileOf(*a, t));
            else
                paths.insert(TransferFileOf(*a, 0));
        }
        if (paths.empty()) {
            report.Fail(kController, st.line, "edit: no archive named " + st.name);
            return;
        }
        for (const std::string& p : paths) {
            std::string err;
            if (EditPcFile(opt.dir + "/" + p, decl, st.op, st.count, Mix(fx.seed + uint64_t(st.line), p), &err) != 0)
                report.Fail(kController, st.line, "edit: " + err);
        }
    }

    // Writes FILE in the working directory until its file system has no
    // room left.
    void DoFill(const Step& st) {
        const std::string path = opt.dir + "/" + st.name;
        struct statvfs vs{};
        if (statvfs(opt.dir.c_str(), &vs) != 0) {
            report.Fail(kController, st.line, "fill: " + opt.dir + ": " + strerror(errno));
            return;
        }
        uint64_t room = uint64_t(vs.f_bavail) * vs.f_frsize;
        if (room > kFillMaxBytes) {
            report.Fail(kController, st.line, "fill: refusing to fill a file system with " +
                                                  std::to_string(room >> 20) + " MiB free (at most " +
                                                  std::to_string(kFillMaxBytes >> 20) + " MiB)");
            return;
        }
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            report.Fail(kController, st.line, "fill: " + path + ": " + strerror(errno));
            return;
        }
        static const char zeros[65536] = {};
        uint64_t written = 0;
        int err = 0;
        // Bounded: a file system that takes more than it said it had is not
        // filled without end.
        while (written <= room + sizeof zeros) {
            ssize_t n = write(fd, zeros, sizeof zeros);
            if (n > 0) {
                written += uint64_t(n);
            } else if (n < 0 && errno != EINTR) {
                err = errno;
                break;
            }
        }
        close(fd);
        if (err != ENOSPC) {
            report.Fail(kController, st.line, "fill: " + path + " " +
                                                  (err ? std::string(strerror(err)) : "did not fill the file system") +
                                                  " after " + std::to_string(written >> 10) + " KiB");
            return;
        }
        report.Note(kController, st.line, "fill " + st.name + ": " + std::to_string(written >> 10) +
                                              " KiB written, then: " + strerror(ENOSPC));
    }

    void DoFree(const Step& st, long failures) {
        const std::string path = opt.dir + "/" + st.name;
        if (unlink(path.c_str()) != 0) {
            report.Fail(kController, st.line, "free: " + path + ": " + strerror(errno));
            return;
        }
        report.Note(kController, st.line, "free " + st.name + ": removed after " + std::to_string(failures) +
                                              " failure replies");
    }

    bool TerminalsBusy() {
        for (auto& [term, tr] : tracks)
            if (term != kController && tr.cur) return true;
        return false;
    }

    // "fill" and "free" act once the terminals have had their count of
    // replies, or of failure replies, since the step began: placed by what
    // the driver did, not by the clock.
    void DriveDiskStep(Track& tr, int64_t now) {
        const Step& st = *tr.cur;
        bool fill = st.action == Action::Fill;
        long seen = (fill ? group_replies : group_failures) - tr.counted_from;
        if (seen >= st.count) {
            if (fill) DoFill(st);
            else DoFree(st, seen);
            tr.cur_done = true;
            return;
        }
        std::string what = fill ? " replies" : " failure replies";
        if (!TerminalsBusy() || now >= tr.deadline) {
            report.Fail(kController, st.line, std::string(ActionName(st.action)) + " " + st.name + ": " +
                                                  (TerminalsBusy() ? "still waiting after " +
                                                                         std::to_string(opt.give_up_ms / 1000) + " s"
                                                                   : std::string("the terminals' steps ended")) +
                                                  " with " + std::to_string(seen) + what + ", before the " +
                                                  std::to_string(st.count) + " it waits for");
            tr.cur_done = true;
        }
    }

    void StartControllerStep(Track& tr, int64_t now) {
        const Step& st = *tr.cur;
        tr.quiet_wait = false;
        switch (st.action) {
        case Action::Fill:
        case Action::Free:
            tr.counted_from = st.action == Action::Fill ? group_replies : group_failures;
            tr.deadline = now + opt.give_up_ms;
            return;  // Drive acts once the terminals' tracks are under way
        case Action::Ask:
            if (st.has_value) {
                Open(kController, st.name, true, now);
                return;
            }
            [[fallthrough]];
        case Action::Ripeto:
            Open(kController, st.action == Action::Ripeto ? "Ripeto" : st.name, false, now);
            tr.quiet_wait = true;
            tr.deadline = now + std::min(sc.answer_timeout_ms, 1500);
            return;
        case Action::Edit:
            DoEdit(st);
            tr.cur_done = true;
            return;
        default:  // Wait
            tr.deadline = now + st.count;
            return;
        }
    }

    bool StepDone(int term, Track& tr) {
        if (term == kController) return tr.cur_done;
        return terms[term].run.done && !flights[term].open;
    }

    // An interactive message sent more than once may be answered more than
    // once; the terminal waits a while before its next request, so that a late
    // answer is not taken for a reply.
    void AfterStep(int term, const Track& tr, int64_t now) {
        if (term == kController) return;
        const StepRun& r = terms[term].run;
        bool interactive = tr.cur->action == Action::Message || tr.cur->action == Action::Debug;
        if (interactive && r.tries > 1) flights[term].ready_at = now + sc.answer_timeout_ms;
    }

    void Summary(int term, const Track& tr) {
        if (term == kController || !opt.verbose) return;
        const StepRun& r = terms[term].run;
        std::string extra;
        if (r.empty) extra += ", " + std::to_string(r.empty) + " empty replies";
        if (r.failure_replies) extra += ", " + std::to_string(r.failure_replies) + " failure replies";
        printf("  T%s line %d %s: %s, %d requests, %d repeats%s\n", TermNN(term).c_str(), tr.cur->line,
               ActionName(tr.cur->action), r.failed ? "FAILED" : "ok", r.requests, r.repeats, extra.c_str());
    }

    // Moves each track on to its next step when the current one is done.
    bool Advance(int64_t now) {
        bool busy = false;
        for (auto& [term, tr] : tracks) {
            while (tr.cur == nullptr || StepDone(term, tr)) {
                if (tr.cur) {
                    Summary(term, tr);
                    AfterStep(term, tr, now);
                }
                tr.cur = nullptr;
                if (tr.steps.empty()) break;
                tr.cur = tr.steps.front();
                tr.steps.pop_front();
                tr.cur_done = false;
                if (term == kController) StartControllerStep(tr, now);
                else BeginStep(terms[term], *tr.cur);
            }
            if (tr.cur) busy = true;
        }
        return busy;
    }

    void Drive(int64_t now) {
        for (auto& [term, tr] : tracks) {
            if (!tr.cur) continue;
            Flight& f = flights[term];
            if (f.open && !f.answered) {
                if (f.resend_at && f.copies == 0 && now >= f.resend_at) {
                    if (now - f.started > opt.give_up_ms) {
                        report.Fail(term, tr.cur->line, "no reply to '" + Visible(f.text) + "' after " +
                                                            std::to_string(opt.give_up_ms / 1000) + " s of repeats");
                        CloseFlight(term, now);
                        if (term == kController) tr.cur_done = true;
                        else terms[term].run.done = terms[term].run.failed = true;
                        continue;
                    }
                    f.resend_at = 0;
                    ++stats.repeats;
                    if (term != kController) ++terms[term].run.repeats;
                    SendFlight(term, now);
                }
                continue;
            }
            if (f.open || now < f.ready_at) continue;
            if (term == kController) {
                if (!tr.cur_done && (tr.cur->action == Action::Fill || tr.cur->action == Action::Free)) {
                    DriveDiskStep(tr, now);
                    continue;
                }
                if (!tr.cur_done && tr.deadline && now >= tr.deadline && !f.open) {
                    tr.cur_done = true;
                    tr.deadline = 0;
                }
                continue;
            }
            Terminal& t = terms[term];
            const Step& st = *tr.cur;
            if ((st.action == Action::Message || st.action == Action::Debug) && t.run.sent_message && !t.run.done) {
                if (now >= t.run.deadline) AnswerTimedOut(t, st, cx, sc.answer_timeout_ms);
                continue;
            }
            Request rq;
            if (NextRequest(t, st, cx, &rq)) {
                Open(term, rq.body, rq.replying, now);
                if (!rq.replying) t.run.deadline = now + sc.answer_timeout_ms;
            }
        }
    }

    int PollTimeout(int64_t now) {
        int64_t next = now + 50;
        for (auto& [term, f] : flights) {
            if (f.resend_at) next = std::min(next, f.resend_at);
            if (!f.open && f.ready_at > now) next = std::min(next, f.ready_at);
        }
        return int(std::max<int64_t>(0, next - now));
    }

    void PrintSteps(const std::vector<const Step*>& group, const char* result) {
        for (const Step* st : group)
            printf("line %d %s%s%s: %s\n", st->line, ActionName(st->action), st->name.empty() ? "" : " ",
                   st->name.c_str(), result);
    }

    void RunGroup(const std::vector<const Step*>& group) {
        // Stopped before the group began: none of it ran.
        if (StopRequested) {
            PrintSteps(group, "not run");
            fflush(stdout);
            return;
        }
        tracks.clear();
        group_replies = group_failures = 0;
        for (const Step* st : group) {
            if (IsControllerStep(st->action)) {
                tracks[kController].steps.push_back(st);
                continue;
            }
            std::vector<int> who = st->terms.empty() ? sc.Terminals() : st->terms;
            for (int t : who) tracks[t].steps.push_back(st);
        }
        size_t failures_before = report.failures.size();
        long messages_before = stats.messages, repeats_before = stats.repeats;
        // The one place the run reads the clock: each turn's time is given
        // to the controller's logic.
        bool completed = false;
        while (!StopRequested) {
            if (!Advance(NowMs())) {
                completed = true;
                break;
            }
            Drive(NowMs());
            int wait = FlushDue(line);
            int t = PollTimeout(NowMs());
            if (wait > 0) t = std::min(t, wait);
            WaitOnLine(line, t, wait == 0);
            int64_t now = NowMs();
            Receive(now);
            FlushDue(line);
            CheckTimeouts(now);
        }
        // Stopped in the middle: what ran was not checked to its end.
        PrintSteps(group, report.failures.size() != failures_before ? "FAILED" : completed ? "ok" : "interrupted");
        if (opt.verbose)
            printf("  %ld messages, %ld repeats\n", stats.messages - messages_before, stats.repeats - repeats_before);
        fflush(stdout);
    }

    void Run() {
        std::vector<const Step*> group;
        for (const Step& st : sc.steps) {
            group.push_back(&st);
            if (st.with_next) continue;
            RunGroup(group);
            group.clear();
        }
        // Let late bytes in (a reply to a repeat) before the counts are final.
        int64_t end = NowMs() + 200;
        while (NowMs() < end) {
            FlushDue(line);
            WaitOnLine(line, 50, false);
            Receive(NowMs());
        }
    }
};

}  // namespace

int WaitForDriver(Line& line, bool framed, const Options& opt, Report& report) {
    RxParser parser;
    parser.framed_mode = framed;
    int64_t start = NowMs(), next_hello = 0;
    bool up = false;
    while (!up && !StopRequested) {
        int64_t now = NowMs();
        if (now - start > opt.start_timeout_ms) {
            report.Fail(kController, 0, "the driver did not answer '" + opt.hello_key + "' within " +
                                            std::to_string(opt.start_timeout_ms / 1000) +
                                            " s (is it running, on this line, with STX matching the framing?)");
            return -1;
        }
        if (now >= next_hello) {
            // Only one hello waits for the driver at a time.
            DiscardPending(line);
            parser.Reset();
            QueueWrite(line, {Piece{Encode("/" + opt.hello_key, framed), 0}});
            next_hello = now + 700;
        }
        FlushDue(line);
        WaitOnLine(line, 50, false);
        std::string bytes;
        ReadAvailable(line, &bytes);
        std::vector<RxEvent> events;
        parser.Feed(bytes, events);
        for (const RxEvent& e : events)
            if (e.kind == RxEvent::Message && e.text == "/" + opt.hello_value) up = true;
    }
    if (!up) return -1;
    // Answers to earlier hellos may follow; let the line fall quiet.
    int64_t quiet_from = NowMs();
    while (NowMs() - quiet_from < 500) {
        WaitOnLine(line, 50, false);
        std::string bytes;
        ReadAvailable(line, &bytes);
        if (!bytes.empty()) quiet_from = NowMs();
    }
    return 0;
}

int RunScenario(const Scenario& sc, const Fixture& fx, Line& line, const Options& opt, Report& report, Stats& stats,
                FaultStats* tx, FaultStats* rx) {
    Ctl ctl(sc, fx, line, opt, report, stats);
    ctl.Run();
    if (tx) *tx = ctl.txf.stats;
    if (rx) *rx = ctl.rxf.stats;
    return 0;
}

}  // namespace sim
