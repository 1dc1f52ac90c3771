/*
 * Turns scenario text into a Scenario: settings for the run and a list of steps in text order.
 * ParseScenario cuts the text into lines and words, stores the settings itself and takes any other
 * line as a step: ActionByName finds the action, then ParseStepArgs checks the arguments and fills
 * the Step. Checks that need the whole text, such as terminals against their groups, wait until
 * the last line is read, so a setting may follow the steps it affects. The first error ends the
 * parse. Built-in scenarios are plain text in the same format, looked up by name.
 */
#include "scenario.h"

#include <cstdlib>
#include <sstream>

namespace sim {

namespace {

struct Builtin {
    const char* name;
    const char* text;
};

// The texts are C++ literals, so "\\" puts one backslash in the scenario and each line needs its
// own "\n". BuiltinNames lists the entries in this order.
const Builtin kBuiltins[] = {
    {"smoke",
     "# The controller's questions and a preload of two terminals.\n"
     "name smoke\n"
     "terminals 1-2\n"
     "config NEBTYPE = NEB-80\n"
     "ask NEBTYPE = NEB-80\n"
     "ask NOSUCHKEY\n"
     "ripeto\n"
     "preload\n"
     "ob3\n"},
    {"full",
     "# Every series on four terminals of two groups: preload, load, the\n"
     "# archive transfers, changes on the PC side, updates, downloads.\n"
     "name full\n"
     "terminals 1-3\n"
     "terminals1 5-5\n"
     "config NEBTYPE = NEB-80\n"
     "ask NEBTYPE = NEB-80\n"
     "ask NOSUCHKEY\n"
     "ripeto\n"
     "preload\n"
     "ob3\n"
     "load\n"
     "xload MAGAZZ\n"
     "xload ARC\\PREZZI\n"
     "edit CLIENTI change 4\n"
     "edit ARTICOLI shrink 2\n"
     "edit LISTINO grow 3\n"
     "edit MAGAZZ change 5\n"
     "edit ARC\\PREZZI change 3\n"
     "edit ARC\\PREZZI grow 2\n"
     "load\n"
     "wupdate MAGAZZ\n"
     "wupdate ARC\\PREZZI\n"
     "download\n"
     "vdownload RACCOLTA\n"},
    {"noise",
     "# The full scenario on a noisy line: 1 % of the bytes corrupted, dropped\n"
     "# or duplicated, writes split at random points.\n"
     "name noise\n"
     "terminals 1-3\n"
     "terminals1 5-5\n"
     "faults 0.01\n"
     "split 0.05 15\n"
     "config NEBTYPE = NEB-80\n"
     "ask NEBTYPE = NEB-80\n"
     "preload\n"
     "ob3\n"
     "load\n"
     "xload MAGAZZ\n"
     "xload ARC\\PREZZI\n"
     "edit CLIENTI change 4\n"
     "edit ARTICOLI shrink 2\n"
     "edit MAGAZZ change 5\n"
     "load\n"
     "wupdate MAGAZZ\n"
     "wupdate ARC\\PREZZI\n"
     "download\n"
     "vdownload RACCOLTA\n"},
    {"archives",
     "# The archive transfers alone, with refusals.\n"
     "name archives\n"
     "terminals 1-2\n"
     "xload MAGAZZ\n"
     "xload ARC\\PREZZI\n"
     "edit MAGAZZ change 5\n"
     "edit MAGAZZ grow 2\n"
     "wupdate MAGAZZ\n"
     "wupdate ARC\\PREZZI all\n"
     "edit ARC\\PREZZI shrink 3\n"
     "wupdate ARC\\PREZZI\n"
     "vdownload RACCOLTA\n"
     "xload NOSUCH fail\n"
     "xload ..\\FUORI fail\n"
     "vdownload ..\\FUORI fail\n"},
    {"interactive",
     "# Interactive messages: needs a PC application that answers every\n"
     "# message, and a debugger that answers the \"Y.\" message of terminal 1\n"
     "# (the debugger is not told which terminal asks, so one terminal asks).\n"
     "name interactive\n"
     "terminals 1-2\n"
     "message CIAO<01>MONDO expect-any\n"
     "on 1 debug PASSO<01>1 expect-any\n"},
};

// The whole string must be a number: "12x" stops strtol at the x and is refused. A value too large
// for long comes back as the largest long, which lies above every max used here. *out changes only
// on success.
bool ParseInt(const std::string& s, long min, long max, long* out) {
    char* end = nullptr;
    long v = strtol(s.c_str(), &end, 10);
    if (s.empty() || !end || *end || v < min || v > max) return false;
    *out = v;
    return true;
}

bool ParseDouble(const std::string& s, double min, double max, double* out) {
    char* end = nullptr;
    double v = strtod(s.c_str(), &end);
    if (s.empty() || !end || *end || v < min || v > max) return false;
    *out = v;
    return true;
}

// "1,3-5" -> 1 3 4 5
bool ParseTermList(const std::string& s, std::vector<int>* out) {
    std::stringstream ss(s);
    std::string part;
    // Numbers are appended in the order given and repeats are kept, so the caller passes an empty
    // vector. An empty piece, as in "1,,3", is refused by ParseInt, and a backward range such as
    // "5-3" by b < a.
    while (std::getline(ss, part, ',')) {
        size_t dash = part.find('-');
        long a = 0, b = 0;
        if (dash == std::string::npos) {
            if (!ParseInt(part, 0, 79, &a)) return false;
            b = a;
        } else if (!ParseInt(part.substr(0, dash), 0, 79, &a) || !ParseInt(part.substr(dash + 1), 0, 79, &b) || b < a) {
            return false;
        }
        for (long t = a; t <= b; ++t) out->push_back(int(t));
    }
    return !out->empty();
}

// Accepts whatever ParseTermList does as long as the numbers climb by one: "1-2,3" gives 1 to 3,
// while "1,3" and "1,1" fail. The two outputs are set only once the whole list has passed.
bool ParseRange(const std::string& s, int* first, int* last) {
    std::vector<int> v;
    if (!ParseTermList(s, &v)) return false;
    for (size_t i = 1; i < v.size(); ++i)
        if (v[i] != v[i - 1] + 1) return false;  // a group is one range
    *first = v.front();
    *last = v.back();
    return true;
}

// Runs of blanks and tabs count as one separator, so no word is ever empty or holds a blank. That
// loses the spacing, which is why "ask" and "config" take their text from the line instead.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> w;
    std::stringstream ss(line);
    std::string x;
    while (ss >> x) w.push_back(x);
    return w;
}

// Parses the words after the action of one step.
bool ParseStepArgs(Step& st, const std::vector<std::string>& w, size_t i, const std::string& rest, std::string* why) {
    // i is at most w.size() on entry, so the unsigned difference cannot wrap; each case must call
    // this, or compare sizes itself, before it reads w[i].
    auto need = [&](size_t n) {
        if (w.size() - i >= n) return true;
        *why = std::string("'") + ActionName(st.action) + "' needs more arguments";
        return false;
    };
    switch (st.action) {
    case Action::Preload:
    case Action::Ob3:
    case Action::Load:
    case Action::Download:
    case Action::Ripeto:
        if (i != w.size()) {
            *why = std::string("'") + ActionName(st.action) + "' takes no arguments";
            return false;
        }
        return true;
    case Action::XLoad:
    case Action::WUpdate:
    case Action::VDownload:
        if (!need(1)) return false;
        st.name = w[i++];
        for (; i < w.size(); ++i) {
            // own_given separates an explicit "shared" from neither word being there, since own is
            // false in both. If both words appear, the last one decides.
            if (w[i] == "own" && st.action != Action::VDownload) st.own = st.own_given = true;
            else if (w[i] == "shared" && st.action != Action::VDownload) st.own = false, st.own_given = true;
            else if (w[i] == "all" && st.action == Action::WUpdate) st.all = true;
            else if (w[i] == "fail") st.expect_fail = true;
            else {
                *why = "unknown word '" + w[i] + "'";
                return false;
            }
        }
        return true;
    case Action::Message:
    case Action::Debug:
        if (!need(1)) return false;
        // The body is a single word, so a blank in it has to be written <20>. A "#" needs <23>,
        // because the comment cut in ParseScenario comes before this. With nothing after the body,
        // expect stays NoWait.
        if (!Unescape(w[i++], &st.text)) {
            *why = "bad <xx> form in the message";
            return false;
        }
        if (i < w.size()) {
            if (w[i] == "expect-any" && i + 1 == w.size()) {
                st.expect = Step::AnyAnswer;
            } else if (w[i] == "expect-none" && i + 1 == w.size()) {
                st.expect = Step::NoAnswer;
            } else if (w[i] == "expect" && i + 2 == w.size()) {
                st.expect = Step::ExactAnswer;
                if (!Unescape(w[i + 1], &st.answer)) {
                    *why = "bad <xx> form in the answer";
                    return false;
                }
            } else {
                *why = "after the message: expect TEXT, expect-any or expect-none";
                return false;
            }
        }
        return true;
    case Action::Ask: {
        // ask KEY [= VALUE]; the key may hold blanks ("Setup:ON LINE").
        size_t eq = rest.find(" = ");
        // Only an equals sign with a blank on each side divides key from value, so "A=B" is all
        // key. In "NEBTYPE = NEB-80", eq is 7 and the value starts at 10, past the three separator
        // bytes.
        std::string key = eq == std::string::npos ? rest : rest.substr(0, eq);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        if (key.empty()) {
            *why = "'ask' needs a key";
            return false;
        }
        // Without a value, has_value stays false, which keeps "no answer expected" apart from an
        // expected text.
        st.name = key;
        if (eq != std::string::npos) {
            st.has_value = true;
            st.text = rest.substr(eq + 3);
        }
        return true;
    }
    case Action::Edit: {
        if (!need(3)) return false;
        st.name = w[i];
        st.op = w[i + 1];
        long n = 0;
        if ((st.op != "change" && st.op != "grow" && st.op != "shrink") || !ParseInt(w[i + 2], 1, 100000, &n) ||
            i + 3 != w.size()) {
            *why = "edit NAME change|grow|shrink COUNT";
            return false;
        }
        st.count = int(n);
        return true;
    }
    case Action::Wait: {
        long n = 0;
        // need comes first so that w[i] exists when ParseInt reads it. Its message is then
        // replaced by the usage line, which serves every failure here.
        if (!need(1) || !ParseInt(w[i], 0, 3600000, &n) || i + 1 != w.size()) {
            *why = "wait MILLISECONDS";
            return false;
        }
        st.count = int(n);
        return true;
    }
    case Action::Fill:
    case Action::Free: {
        // fill NAME [after-replies N], free NAME [after-failures N]: a plain
        // name in the working directory, so nothing else is touched.
        const char* after = st.action == Action::Fill ? "after-replies" : "after-failures";
        long n = 0;
        // Either the name alone, leaving the count at 0, or exactly three words with the keyword
        // that belongs to this action. The next test reads w[i] only when this one held, so a
        // missing name is never indexed.
        bool ok = w.size() - i == 1 || (w.size() - i == 3 && w[i + 1] == after && ParseInt(w[i + 2], 0, 100000, &n));
        ok = ok && w[i].find_first_of("/\\") == std::string::npos && w[i] != "." && w[i] != "..";
        if (!ok) {
            *why = std::string(ActionName(st.action)) + " NAME [" + after + " COUNT] (NAME a plain file name)";
            return false;
        }
        st.name = w[i];
        st.count = int(n);
        return true;
    }
    }
    return false;
}

// The spellings must match ActionName: ParseScenario looks a step up here, then searches the line
// for the ActionName text to find where the arguments begin. A new action needs an entry in both.
bool ActionByName(const std::string& s, Action* a) {
    static const std::pair<const char*, Action> names[] = {
        {"preload", Action::Preload},     {"ob3", Action::Ob3},           {"load", Action::Load},
        {"xload", Action::XLoad},         {"wupdate", Action::WUpdate},   {"download", Action::Download},
        {"vdownload", Action::VDownload}, {"message", Action::Message},   {"debug", Action::Debug},
        {"ask", Action::Ask},             {"ripeto", Action::Ripeto},     {"edit", Action::Edit},
        {"wait", Action::Wait},           {"fill", Action::Fill},         {"free", Action::Free},
    };
    for (const auto& n : names)
        if (s == n.first) {
            *a = n.second;
            return true;
        }
    return false;
}

}  // namespace

const char* ActionName(Action a) {
    switch (a) {
    case Action::Preload: return "preload";
    case Action::Ob3: return "ob3";
    case Action::Load: return "load";
    case Action::XLoad: return "xload";
    case Action::WUpdate: return "wupdate";
    case Action::Download: return "download";
    case Action::VDownload: return "vdownload";
    case Action::Message: return "message";
    case Action::Debug: return "debug";
    case Action::Ask: return "ask";
    case Action::Ripeto: return "ripeto";
    case Action::Edit: return "edit";
    case Action::Wait: return "wait";
    case Action::Fill: return "fill";
    case Action::Free: return "free";
    }
    return "?";
}

// ParseScenario refuses an "on" list for these steps, so an action added here can no longer be
// given terminals.
bool IsControllerStep(Action a) {
    return a == Action::Ask || a == Action::Ripeto || a == Action::Edit || a == Action::Wait || a == Action::Fill ||
           a == Action::Free;
}

// Group 0 comes first, then group 1. By default last1 is below first1, so the second loop adds
// nothing.
std::vector<int> Scenario::Terminals() const {
    std::vector<int> t;
    for (int n = first0; n <= last0; ++n) t.push_back(n);
    for (int n = first1; n <= last1; ++n) t.push_back(n);
    return t;
}

// A "<" that does not open a full <xx> form is an error, so a literal one is written <3C>. On
// failure *out holds what was decoded so far. It is cleared at the start, so it must not be the
// same string as the input.
bool Unescape(const std::string& in, std::string* out) {
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '<') {
            *out += in[i];
            continue;
        }
        // The length test comes first to keep the three reads after it inside the string. "<01>"
        // just fits: with i at 0, the closing bracket is at 3 and the size is 4.
        if (i + 3 >= in.size() || in[i + 3] != '>' || !isxdigit((unsigned char)in[i + 1]) ||
            !isxdigit((unsigned char)in[i + 2]))
            return false;
        *out += char(strtol(in.substr(i + 1, 2).c_str(), nullptr, 16));
        // Skips the two digits and the bracket; the loop's own step moves past the "<".
        i += 3;
    }
    return true;
}

int ParseScenario(const std::string& text, Scenario* sc, std::string* err) {
    *sc = Scenario();
    std::stringstream ss(text);
    std::string raw;
    int n = 0;
    bool ranges_given = false;
    // Holds n by reference, so the message names whatever line n stands at when it is called. The
    // checks after the loop set n back to a step's line for this reason.
    auto fail = [&](const std::string& why) {
        *err = "line " + std::to_string(n) + ": " + why;
        return -1;
    };
    while (std::getline(ss, raw)) {
        ++n;
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        // Cuts at the first "#" wherever it stands, even inside a config line or the key of an
        // "ask".
        size_t hash = raw.find('#');
        std::string line = hash == std::string::npos ? raw : raw.substr(0, hash);
        std::vector<std::string> w = Words(line);
        if (w.empty()) continue;
        const std::string& k = w[0];
        long v = 0;
        // Where a value is checked in the condition itself, a bad one falls through to the step
        // branch and is reported as an unknown line: "timeout 50" is below 100 and ends there.
        // Terminal ranges are checked inside their branch and get a message of their own.
        if (k == "name" && w.size() == 2) {
            sc->name = w[1];
        } else if (k == "framing" && w.size() == 2 && (w[1] == "framed" || w[1] == "plain")) {
            sc->framed = w[1] == "framed";
        } else if (k == "terminals" && w.size() == 2) {
            if (!ParseRange(w[1], &sc->first0, &sc->last0)) return fail("terminals FIRST-LAST (0 to 79)");
            ranges_given = true;
        } else if (k == "terminals1" && w.size() == 2) {
            if (!ParseRange(w[1], &sc->first1, &sc->last1)) return fail("terminals1 FIRST-LAST (0 to 79)");
        } else if (k == "timeout" && w.size() == 2 && ParseInt(w[1], 100, 600000, &v)) {
            sc->timeout_ms = int(v);
        } else if (k == "answer-timeout" && w.size() == 2 && ParseInt(w[1], 100, 600000, &v)) {
            sc->answer_timeout_ms = int(v);
        } else if (k == "think" && w.size() == 2 && ParseInt(w[1], 0, 60000, &v)) {
            sc->think_ms = int(v);
        } else if (k == "config" && w.size() >= 2) {
            // Skips the six letters and one separator and keeps the rest as written: "config
            // NEBTYPE = NEB-80" stores "NEBTYPE = NEB-80".
            sc->config.push_back(line.substr(line.find("config") + 7));
        } else if (k == "faults" && w.size() == 2 && ParseDouble(w[1], 0, 1, &sc->fault_rate)) {
        } else if (k == "split" && (w.size() == 2 || w.size() == 3) && ParseDouble(w[1], 0, 1, &sc->split) &&
                   (w.size() == 2 || ParseInt(w[2], 0, 500, &v))) {
            if (w.size() == 3) sc->split_delay_ms = int(v);
        } else if (k == "seed" && w.size() == 2 && ParseInt(w[1], 0, 2000000000, &v)) {
            sc->seed = uint64_t(v);
        } else if (k == "retry-failed" && (w.size() == 2 || w.size() == 3) && ParseInt(w[1], 0, 100000, &v)) {
            sc->retry_tries = int(v);
            if (w.size() == 3) {
                if (!ParseInt(w[2], 0, 60000, &v)) return fail("retry-failed TRIES [PAUSE_MS]");
                sc->retry_pause_ms = int(v);
            }
        } else {
            Step st;
            st.line = n;
            size_t i = 0;
            if (w[0] == "on") {
                if (w.size() < 3 || !ParseTermList(w[1], &st.terms)) return fail("on TERMINALS ACTION ...");
                i = 2;
            }
            // The "&" counts only as a word by itself at the end. It is removed before the
            // arguments are parsed, or they would see one word too many. This can leave nothing
            // after "on 1,2", so the size is tested again below.
            if (!w.empty() && w.back() == "&") {
                st.with_next = true;
                w.pop_back();
            }
            if (i >= w.size() || !ActionByName(w[i], &st.action)) return fail("unknown line '" + line + "'");
            ++i;
            // The text after the action word, for "ask".
            std::string rest;
            // Works on the line, not the words, to keep the blanks inside a key. As the "&" is
            // still in the line, it is trimmed off the end along with the blanks.
            size_t at = line.find(ActionName(st.action));
            if (at != std::string::npos) rest = line.substr(at + std::string(ActionName(st.action)).size());
            while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.erase(0, 1);
            while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '&')) rest.pop_back();
            std::string why;
            if (!ParseStepArgs(st, w, i, rest, &why)) return fail(why);
            if (IsControllerStep(st.action) && !st.terms.empty()) return fail("'on' does not apply to the controller's steps");
            sc->steps.push_back(st);
        }
    }
    (void)ranges_given;
    // Two ranges are apart only if one ends before the other begins: 1-3 and 5-5 pass since 3 < 5,
    // while 1-3 and 3-4 fail. An empty group 1 skips the test.
    if (sc->first1 <= sc->last1 && !(sc->last0 < sc->first1 || sc->last1 < sc->first0))
        return fail("the two groups share terminals");
    // Done after the loop because the group lines may come later than the steps. With groups 1-3
    // and 5-5, a step on terminal 4 is refused. An empty list has nothing to check and stands for
    // every terminal.
    for (const Step& st : sc->steps)
        for (int t : st.terms)
            if (!(t >= sc->first0 && t <= sc->last0) && !(t >= sc->first1 && t <= sc->last1)) {
                n = st.line;
                return fail("terminal " + std::to_string(t) + " is in no group");
            }
    // "&" joins a step to the one after it, so whoever runs the steps can rely on with_next having
    // a successor.
    if (!sc->steps.empty() && sc->steps.back().with_next) {
        n = sc->steps.back().line;
        return fail("'&' on the last step");
    }
    return 0;
}

// The name must match exactly, case included. *text is left alone when there is no such scenario.
bool BuiltinScenario(const std::string& name, std::string* text) {
    for (const Builtin& b : kBuiltins)
        if (name == b.name) {
            *text = b.text;
            return true;
        }
    return false;
}

std::vector<std::string> BuiltinNames() {
    std::vector<std::string> v;
    for (const Builtin& b : kBuiltins) v.push_back(b.name);
    return v;
}

}  // namespace sim
