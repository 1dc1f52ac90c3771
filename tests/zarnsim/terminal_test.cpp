// The terminal model: its copies follow the replies it gets, and its checks
// catch a reply or a file that is not what the PC side holds. The replies
// here are made by hand from the fixture files, as the driver should make
// them.
#include "../../tools/zarnsim/fixture.h"
#include "../../tools/zarnsim/sim_common.h"
#include "../../tools/zarnsim/terminal.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>

using namespace sim;

namespace {

// Drives one simulated terminal through whole steps without a line or a driver: the tests play the
// driver and build its replies from a fixture written to a temporary directory. BeginStep opens a
// step, NextRequest yields what the terminal sends, and TakeReply or TakeAnswer hands back the
// response. Mismatches do not stop the code but collect in the shared Report, which the tests read
// afterwards. The context holds pointers to the rig's own fixture and report, so a rig must stay
// where it was built.
struct TermRig {
    TempDir dir;
    Fixture fx = StandardFixture(5, 1, 2, 0, -1);
    Report report;
    Context cx;
    Terminal t;

    TermRig() {
        ConfigSettings cfg;
        cfg.device = "/dev/null";
        std::string err;
        EXPECT_EQ(WriteFixture(fx, cfg, dir.path(), &err), 0) << err;
        cx.fx = &fx;
        cx.dir = dir.path();
        cx.report = &report;
        t.n = 1;
        t.group = GroupOfTerminal(fx, 1);
    }

    // Runs a step to its end with replies from `driver`; the requests seen.
    std::vector<std::string> Run(const Step& st, const std::function<std::string(const std::string&)>& driver) {
        std::vector<std::string> seen;
        BeginStep(t, st);
        Request rq;
        // The limit of 1000 keeps a series that never finishes from hanging the test; the check on
        // done after the loop then reports it. The same check catches a step that stopped asking
        // because it waits for an answer.
        for (int i = 0; i < 1000 && NextRequest(t, st, cx, &rq); ++i) {
            seen.push_back(rq.body);
            // Requests that expect no reply are recorded but leave the driver function uncalled,
            // so a driver that counts its calls counts replies only.
            if (rq.replying) TakeReply(t, st, cx, driver(rq.body));
        }
        EXPECT_TRUE(t.run.done);
        return seen;
    }

    std::string Read(const std::string& rel) { return ReadFileBytes(dir.file(rel)); }
};

Step MakeStep(Action a, const std::string& name = "") {
    Step st;
    st.action = a;
    st.line = 1;
    st.name = name;
    return st;
}

// The object file's answers to the "B." series.
std::string PreloadAnswer(const ObjectContent& o, const std::string& rq) {
    // atoi stops at the selector byte, so "B.2\x01" "Beta42" gives item 2 with selector 1. The
    // request must contain one of the four selector bytes, since the search result is used as an
    // index unchecked.
    int n = atoi(rq.c_str() + 2);
    char sel = rq[rq.find_first_of("\x01\x02\x03\x04")];
    // One less than the number of passwords: items 0 to P-1 have data, and item P gets the 0x01
    // that ends this part.
    int P = int(o.passwords.size()) - 1;
    // An index past the end of the list yields 0x02, which is how the terminal learns that the
    // functions or the file pack are complete.
    auto item = [&](const std::vector<std::string>& v, int k) { return size_t(k) < v.size() ? v[size_t(k)] : "\x02"; };
    switch (sel) {
    case 1: return n < P ? o.data[size_t(n)] : "\x01";
    case 2: return item(o.functions, n);
    case 3: return o.barcode;
    default: return item(o.file_pack, n);
    }
}

TEST(SimTerminal, PreloadSeriesAndAWrongItem) {
    TermRig r;
    const ObjectContent& o = r.t.group->object;
    std::vector<std::string> seen = r.Run(MakeStep(Action::Preload), [&](const std::string& rq) { return PreloadAnswer(o, rq); });
    EXPECT_TRUE(r.report.failures.empty()) << r.report.failures[0];
    EXPECT_EQ(seen.front(), "B.0\x01");
    EXPECT_EQ(seen[2], "B.2\x01" "Beta42");
    // One request per password, the last of them answered by the end mark; then each function plus
    // its end mark, one barcode request, and each file pack item plus its end mark.
    EXPECT_EQ(seen.size(), o.passwords.size() + o.functions.size() + 1 + 1 + o.file_pack.size() + 1);
    // The second run changes a single answer, so exactly one failure must appear and it must name
    // that item.
    r.Run(MakeStep(Action::Preload), [&](const std::string& rq) {
        return rq == "B.3\x02" ? std::string("FUNZ3 WRONG") : PreloadAnswer(o, rq);
    });
    ASSERT_EQ(r.report.failures.size(), 1u);
    EXPECT_NE(r.report.failures[0].find("F-2 function 3"), std::string::npos) << r.report.failures[0];
}

// The driver's "C." series for terminal 1, made from the PC files: every
// record of each listed file that exists, 0x03 at the end; the image files
// written as the driver writes them.
std::string LoadAnswer(TermRig& r, const std::string& rq, std::vector<std::string>* pending, bool* first_file) {
    (void)rq;
    // Replies already prepared go out first, one per call. Only the first call with an empty list
    // builds the series; once that is used up, each call returns the end mark.
    if (!pending->empty()) {
        std::string reply = pending->front();
        pending->erase(pending->begin());
        return reply;
    }
    if (!*first_file) return "\x03";
    *first_file = false;
    for (const std::string& entry : r.t.group->object.agg_first) {
        ListEntry e = ParseListEntry(entry, false);
        std::string pc = r.Read(PcFileOf(e, 1));
        // A listed file that is missing or empty on the PC side gets no header either.
        if (pc.empty()) continue;
        std::vector<Field> f;
        ParseDeclaration(DeclarationOf(*r.t.group, e.name), &f);
        std::vector<std::string> lines;
        for (const std::string& rec : SplitRecords(pc, PcRecordLength(f))) lines.push_back(PcToTerminal(f, rec));
        pending->push_back("\x02" + e.name + "\x01" "D");
        // Records travel five to a reply, joined by 0x0C: twelve records would make replies of 5,
        // 5 and 2.
        for (size_t i = 0; i < lines.size(); i += 5)
            pending->push_back(JoinWith(std::vector<std::string>(lines.begin() + long(i),
                                                                 lines.begin() + long(std::min(i + 5, lines.size()))),
                                        '\x0C'));
        if (e.image) WriteFileBytes(r.dir.file(ImageFileOf(e, 1)), pc);
    }
    // Needs at least one listed file with content, or there is no front element to take.
    std::string reply = pending->front();
    pending->erase(pending->begin());
    return reply;
}

TEST(SimTerminal, LoadSeriesIsCheckedAgainstThePcFilesAndImages) {
    struct Case {
        const char* what;
        std::function<void(TermRig&, std::vector<std::string>&)> spoil;
        const char* failure;  // nullptr: passes
    };
    const Case cases[] = {
        {"as the driver should", [](TermRig&, std::vector<std::string>&) {}, nullptr},
        {"a changed record",
         [](TermRig&, std::vector<std::string>& p) { p[1][3] = p[1][3] == 'Q' ? 'R' : 'Q'; }, "first difference at record"},
        {"a lost reply", [](TermRig&, std::vector<std::string>& p) { p.erase(p.begin() + 2); }, "CLIENTI"},
        {"a file left out",
         [](TermRig&, std::vector<std::string>& p) {
             while (!p.empty() && p.back().rfind("\x02LISTINO", 0) != 0) p.pop_back();
             // The loop stops with the LISTINO header still at the end; this removes the header
             // too, so the terminal never hears of the file.
             p.pop_back();
         },
         "files announced"},
        {"a wrong image",
         [](TermRig& r, std::vector<std::string>&) { WriteFileBytes(r.dir.file("articoli.i01"), "x"); }, "image articoli.i01"},
    };
    for (const Case& c : cases) {
        TermRig r;
        std::vector<std::string> pending;
        bool first = true;
        // The returned reply is the CLIENTI header, already taken off the list. It is put back
        // below, so that for the spoil functions index 0 is the header and index 1 the first batch
        // of records. Spoiling comes after this call because the call also writes the images, and
        // would overwrite a spoiled one.
        LoadAnswer(r, "", &pending, &first);  // fills the series and the images
        pending.insert(pending.begin(), "\x02" "CLIENTI\x01" "D");
        c.spoil(r, pending);
        r.Run(MakeStep(Action::Load), [&](const std::string& rq) { return LoadAnswer(r, rq, &pending, &first); });
        if (!c.failure) {
            EXPECT_TRUE(r.report.failures.empty()) << c.what << ": " << r.report.failures[0];
            EXPECT_TRUE(r.t.load_done) << c.what;
        } else {
            ASSERT_FALSE(r.report.failures.empty()) << c.what;
            EXPECT_NE(r.report.failures[0].find(c.failure), std::string::npos) << c.what << ": " << r.report.failures[0];
        }
    }
}

TEST(SimTerminal, NumberedChangesReplaceRecordsOfTheCopy) {
    TermRig r;
    r.t.load_done = true;  // the next series is an update
    std::vector<Field> f;
    ParseDeclaration("S12U2D3", &f);
    std::string pc = r.Read("arc/clienti.d01");
    std::vector<std::string> recs = SplitRecords(pc, PcRecordLength(f));
    // An update changes a copy the terminal already holds, so the copy is filled by hand here in
    // place of a full load.
    for (const std::string& rec : recs) r.t.files["CLIENTI"].push_back(PcToTerminal(f, rec));
    // Record 4 changes on the PC; the driver sends it numbered and writes
    // the image; the other files of the update list are left unchanged.
    recs[3] = MakePcRecord(f, {"NUOVO", "7", "-1"});
    std::string changed;
    for (const std::string& rec : recs) changed += rec;
    // PC file and image get the same new content, leaving the numbered reply as the only way the
    // terminal's copy can catch up.
    WriteFileBytes(r.dir.file("arc/clienti.d01"), changed);
    WriteFileBytes(r.dir.file("arc/clienti.i01"), changed);
    std::vector<std::string> replies = {"\x02" "CLIENTI\x01M\x01" "0", "4\x01" "NUOVO\x01" "7\x01-1", "\x03"};
    Step st = MakeStep(Action::Load);
    size_t k = 0;
    // Only CLIENTI exists for this check: drop the other PC files.
    for (const char* gone : {"articoli.dxx", "listino.dxx"}) unlink(r.dir.file(gone).c_str());
    // The index is not checked, so the step must end with the third reply, 0x03.
    r.Run(st, [&](const std::string&) { return replies[k++]; });
    EXPECT_TRUE(r.report.failures.empty()) << r.report.failures[0];
    // Record numbers on the line count from 1: number 4 is index 3 of the copy.
    EXPECT_EQ(r.t.files["CLIENTI"][3], "NUOVO\x01" "7\x01-1");
    // A number beyond the terminal's copy is refused.
    replies = {"\x02" "CLIENTI\x01M\x01" "0", "99\x01" "X\x01" "1\x01" "1"};
    k = 0;
    // Stepped by hand instead of through Run, so that the loop can also end when the two replies
    // are used up.
    BeginStep(r.t, st);
    Request rq;
    while (!r.t.run.done && k < replies.size() && NextRequest(r.t, st, r.cx, &rq)) TakeReply(r.t, st, r.cx, replies[k++]);
    ASSERT_EQ(r.report.failures.size(), 1u);
    EXPECT_NE(r.report.failures[0].find("bad numbered line"), std::string::npos);
}

// The driver's "X." answer: up to 255 bytes from the position, packed.
std::string XAnswer(const std::string& file, const std::string& rq) {
    // Positions count from 1. For a file of 600 bytes, position 600 still gets the last byte and
    // 601 gets the 0x18 that marks the end.
    long pos = atol(rq.c_str() + 2);
    if (pos > long(file.size())) return "\x18";
    int taken = 0;
    return PackForLink(file.substr(size_t(pos - 1), 255), 255, 1, &taken);
}

TEST(SimTerminal, GlobalLoadCopyAndImageAreCompared) {
    TermRig r;
    std::string file = r.Read("magazz.dxx");
    ASSERT_FALSE(file.empty());
    WriteFileBytes(r.dir.file("magazz.i01"), file);
    std::vector<std::string> seen = r.Run(MakeStep(Action::XLoad, "MAGAZZ"), [&](const std::string& rq) { return XAnswer(file, rq); });
    EXPECT_EQ(seen[0], "X.1\x01HMAGAZZ");
    EXPECT_EQ(seen[1].substr(0, 3), "X.2");  // the next position, no name
    EXPECT_TRUE(r.report.failures.empty()) << r.report.failures[0];
    EXPECT_EQ(r.t.archives["magazz.dxx"], file);

    // Only the image loses its first byte; the replies still carry the full file, so the one
    // failure must come from the image comparison.
    WriteFileBytes(r.dir.file("magazz.i01"), file.substr(1));
    r.Run(MakeStep(Action::XLoad, "MAGAZZ"), [&](const std::string& rq) { return XAnswer(file, rq); });
    ASSERT_EQ(r.report.failures.size(), 1u);
    EXPECT_NE(r.report.failures[0].find("image magazz.i01"), std::string::npos);
}

TEST(SimTerminal, UpdateEntriesAreParsed) {
    int taken = 0;
    std::string a = PackForLink("AAAA@\r\n", 255, 1, &taken), b = PackForLink("BBBB@\r\n", 255, 1, &taken);
    std::vector<std::pair<long, std::string>> e;
    // No separator stands between the first packed block and the number 12, so the parser has to
    // find the end of a block from the packed data itself.
    ASSERT_TRUE(ParseUpdateEntries("3\x01" + a + "12\x01" + b, &e));
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].first, 3);
    EXPECT_EQ(UnpackFromLink(e[0].second), "AAAA@\r\n");
    EXPECT_EQ(e[1].first, 12);
    // In turn: a number alone, data that is not packed, a missing number, and a number that is not
    // one.
    for (const std::string& bad : {std::string("3"), std::string("3\x01" "AAAA"), "\x01" + a, "x\x01" + a})
        EXPECT_FALSE(ParseUpdateEntries(bad, &e)) << Visible(bad);
}

TEST(SimTerminal, InteractiveAnswersMustComeFromTheRightPeer) {
    TermRig r;
    Step st = MakeStep(Action::Debug);
    st.text = "PASSO";
    st.expect = Step::ExactAnswer;
    st.answer = "OK";
    BeginStep(r.t, st);
    Request rq;
    ASSERT_TRUE(NextRequest(r.t, st, r.cx, &rq));
    EXPECT_EQ(rq.body, "Y.\x01PASSO");
    EXPECT_FALSE(rq.replying);
    // An interactive message gets no direct reply; until TakeAnswer or AnswerTimedOut is called,
    // the terminal has nothing more to send.
    EXPECT_FALSE(NextRequest(r.t, st, r.cx, &rq)) << "waits for the answer";
    // The last argument tells who answered: false for the PC application, true for the debugger.
    // The text is the expected one, so only the sender can cause the failure.
    TakeAnswer(r.t, st, r.cx, "OK", false);
    ASSERT_EQ(r.report.failures.size(), 1u) << "the PC application answered a debugger message";
    BeginStep(r.t, st);
    NextRequest(r.t, st, r.cx, &rq);
    TakeAnswer(r.t, st, r.cx, "OK", true);
    EXPECT_EQ(r.report.failures.size(), 1u);
    EXPECT_TRUE(r.t.run.done);
    // No answer: repeated twice, then a failure.
    BeginStep(r.t, st);
    // Three rounds are the first sending and two repeats. Only the third time-out ends the step,
    // adding one failure to the one already in the report.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(NextRequest(r.t, st, r.cx, &rq)) << i;
        AnswerTimedOut(r.t, st, r.cx, 100);
    }
    EXPECT_TRUE(r.t.run.done);
    EXPECT_EQ(r.report.failures.size(), 2u);
}

}  // namespace

// A failure reply (a full disk on the PC side): with retries allowed the
// terminal asks the very same request again, number included, after its
// pause, until the limit; without, the step fails at once. An empty "C."
// reply is asked on with the next number, as after the time allowance.
TEST(SimTerminal, FailureRepliesAreAskedAgainAsTheSameRequest) {
    struct Case {
        Step st;
        std::string before;  // a reply that brings the series to the request that fails
        std::string failure;
    } cases[] = {
        {MakeStep(Action::Download), "\x02" "ORDINI", "\x01"},
        {MakeStep(Action::VDownload, "RESO"), "", "\x16"},
        {MakeStep(Action::XLoad, "MAGAZZ"), "", "\x16"},
        {MakeStep(Action::WUpdate, "MAGAZZ"), "", "\x16"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(ActionName(c.st.action));
        for (int tries : {0, 2}) {
            TermRig r;
            r.cx.retry_tries = tries;
            BeginStep(r.t, c.st);
            Request rq;
            ASSERT_TRUE(NextRequest(r.t, c.st, r.cx, &rq));
            if (!c.before.empty()) {
                TakeReply(r.t, c.st, r.cx, c.before);
                ASSERT_TRUE(NextRequest(r.t, c.st, r.cx, &rq));
            }
            const std::string failing = rq.body;
            for (int k = 0; k < tries; ++k) {
                TakeReply(r.t, c.st, r.cx, c.failure);
                EXPECT_TRUE(r.report.failures.empty());
                EXPECT_TRUE(r.t.run.pause);
                ASSERT_TRUE(NextRequest(r.t, c.st, r.cx, &rq));
                EXPECT_EQ(rq.body, failing);
            }
            TakeReply(r.t, c.st, r.cx, c.failure);
            ASSERT_EQ(r.report.failures.size(), 1u);
            EXPECT_TRUE(r.t.run.done);
            EXPECT_EQ(r.t.run.failure_replies, tries + 1);
        }
    }

    TermRig r;
    r.cx.retry_tries = 1;
    Step load = MakeStep(Action::Load);
    BeginStep(r.t, load);
    Request rq;
    ASSERT_TRUE(NextRequest(r.t, load, r.cx, &rq));
    EXPECT_EQ(rq.body, "C.100");
    TakeReply(r.t, load, r.cx, "");
    EXPECT_TRUE(r.t.run.pause);
    ASSERT_TRUE(NextRequest(r.t, load, r.cx, &rq));
    EXPECT_EQ(rq.body, "C.101");
    TakeReply(r.t, load, r.cx, "");
    EXPECT_EQ(r.report.failures.size(), 1u);  // the second empty reply in a row is past the limit
}
