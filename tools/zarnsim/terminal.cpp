/*
 * Plays the terminal's side of the link: it builds the requests of a scenario step, digests the
 * replies and compares what the terminal then holds with the files on the PC side. BeginStep
 * resets the progress in Terminal::run; NextRequest and TakeReply then alternate, each switching
 * on the step's action, until run.done is set. A reply is read against the position, phase and
 * batch the last request left in run. The copies, load_done and the sequence number sit outside
 * run and last from step to step, so a later load can be an update. Interactive steps that wait
 * end through TakeAnswer or AnswerTimedOut.
 */
#include "terminal.h"

#include "packing.h"
#include "sim_common.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>

namespace sim {

namespace {

// The longest record a packing call takes or an unpacking gives back.
constexpr size_t kLongestRecord = 2650;

// Replies are compared whole with these, so a single 0x16 and the doubled one stay distinct: the
// first may be asked again, the second fails the step at once.
const std::string kB01 = "\x01", kB02 = "\x02", kB03 = "\x03", kFailed = "\x16", kNoTransfer = "\x16\x16",
                  kEnd = "\x18";

std::string Num(long v) { return std::to_string(v); }

bool Exists(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

// When one string is the beginning of the other, i stops at the shorter length and the byte named
// is one past its end. "abc" against "abd" gives i = 2, reported as byte 3.
std::string Where(const std::string& a, const std::string& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    std::string s = "first difference at byte " + Num(long(i) + 1) + " (got " + Num(long(a.size())) +
                    " bytes, expected " + Num(long(b.size())) + ")";
    // Shows 24 bytes starting up to 8 before the difference. The start cannot lie past the end of
    // either string, since i never exceeds the shorter length, so substr does not throw.
    auto around = [&](const std::string& x) { return Visible(x.substr(i > 8 ? i - 8 : 0, 24)); };
    return s + ": got '" + around(a) + "', expected '" + around(b) + "'";
}

// Setting done as well as failed is what stops the step: NextRequest gives nothing more
// afterwards. The function does not leave its caller, so handlers return right after it or make
// sure that going on does no harm.
void Fail(Terminal& t, const Step& st, const Context& cx, const std::string& what) {
    cx.report->Fail(t.n, st.line, what);
    t.run.failed = true;
    t.run.done = true;
}

// A failure reply: the driver could not store or serve the request. Where
// retries are allowed the terminal asks again after a pause: the same
// request with the same number (same_again), since it counted for nothing,
// or for an empty "C." reply the next one, as after any empty reply. Else
// the step fails.
void Failed(Terminal& t, const Step& st, const Context& cx, const std::string& what, bool same_again = true) {
    StepRun& r = t.run;
    // failure_replies counts over the whole step, while retries counts the current run of failures
    // and is set back by TakeReply. With retry_tries = 3, three failures are asked again and the
    // fourth fails the step.
    ++r.failure_replies;
    if (r.retries >= cx.retry_tries) {
        if (cx.retry_tries == 0) return Fail(t, st, cx, what);
        return Fail(t, st, cx, what + ", still after " + Num(r.retries) + " tries");
    }
    ++r.retries;
    // Tells TakeReply to keep the sequence number. With same_again false the pause still happens,
    // but the number moves on.
    r.retry_wait = same_again;
    r.pause = true;
}

// A mismatch ends the step through Fail, yet control comes back to the caller, which may still
// advance its phase or index; with done set, no request is built from them.
void Expect(Terminal& t, const Step& st, const Context& cx, const std::string& what, const std::string& got,
            const std::string& want) {
    if (got != want) Fail(t, st, cx, what + ": reply '" + Visible(got) + "', expected '" + Visible(want) + "'");
}

// Bytes as the packing brings them back: a 0x00 returns as a blank.
std::string AsPacked(std::string s) {
    for (char& c : s)
        if (c == '\0') c = ' ';
    return s;
}

// Uses at most 19 bytes, cut at the first 0x00 and stripped of blanks at the end. "AB  " followed
// by 0x00 and other bytes becomes "AB"; if nothing is left the expected reply is one blank, not an
// empty one.
std::string Barcode(const std::string& b) {
    std::string s = b.substr(0, 19);
    size_t nul = s.find('\0');
    if (nul != std::string::npos) s.resize(nul);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s.empty() ? " " : s;
}

std::string FirstChars(const std::string& s) { return Visible(s.substr(0, 40)) + (s.size() > 40 ? "..." : ""); }

// ---- "B." ----

bool PreloadNext(Terminal& t, Request* rq) {
    StepRun& r = t.run;
    const ObjectContent& o = t.group->object;
    // The four phases run in order: passwords by level, functions, the barcode, the file pack.
    // PreloadReply moves phase and index on, so this function changes no state.
    switch (r.phase) {
    // With no passwords at all, level 0 is still asked once, with an empty password.
    case 0: rq->body = "B." + Num(r.index) + "\x01" + (size_t(r.index) < o.passwords.size() ? o.passwords[size_t(r.index)] : ""); break;
    case 1: rq->body = "B." + Num(r.index) + "\x02"; break;
    case 2: rq->body = "B.0\x03"; break;
    default: rq->body = "B." + Num(r.index) + "\x04"; break;
    }
    return true;
}

void PreloadReply(Terminal& t, const Step& st, const Context& cx, const std::string& reply) {
    StepRun& r = t.run;
    const ObjectContent& o = t.group->object;
    // P is the index of the last password, whose reply must be 0x01 instead of data. With three
    // passwords, levels 0 and 1 expect data[0] and data[1], and level 2 closes the phase; data
    // therefore needs an entry for each level below P.
    int P = o.passwords.empty() ? 0 : int(o.passwords.size()) - 1;
    switch (r.phase) {
    case 0: {
        bool last = r.index >= P;
        Expect(t, st, cx, "F-1 level " + Num(r.index), reply, last ? kB01 : o.data[size_t(r.index)]);
        if (last) r.phase = 1, r.index = 0;
        else ++r.index;
        break;
    }
    case 1: {
        // The series asks one index past the list to see the end mark: with two functions,
        // requests 0 and 1 expect their texts and request 2 expects 0x02. The file pack below
        // works the same way.
        bool last = size_t(r.index) >= o.functions.size();
        Expect(t, st, cx, "F-2 function " + Num(r.index), reply, last ? kB02 : o.functions[size_t(r.index)]);
        if (last) r.phase = 2, r.index = 0;
        else ++r.index;
        break;
    }
    case 2:
        Expect(t, st, cx, "F-3 barcode", reply, Barcode(o.barcode));
        r.phase = 3;
        r.index = 0;
        break;
    default: {
        bool last = size_t(r.index) >= o.file_pack.size();
        Expect(t, st, cx, "F-4 file pack " + Num(r.index), reply, last ? kB02 : o.file_pack[size_t(r.index)]);
        if (last) {
            r.done = true;
            t.load_done = false;  // a preload makes the next "C." series a global load
        } else {
            ++r.index;
        }
        break;
    }
    }
}

// ---- "Z." ----

void Ob3Reply(Terminal& t, const Step& st, const Context& cx, const std::string& reply) {
    StepRun& r = t.run;
    if (reply == kFailed) return Failed(t, st, cx, "Z." + Num(r.pos) + " refused (0x16)");
    // An empty reply ends the series, and only then is the collected copy compared as a whole.
    if (reply.empty()) {
        r.done = true;
        std::string want = AsPacked(t.group->ob3);
        if (t.ob3 != want) Fail(t, st, cx, "preload file differs: " + Where(t.ob3, want));
        return;
    }
    std::string data = UnpackFromLink(reply);
    // The leading 0x03 belongs to the first chunk but not to the file. It is removed before pos
    // advances, so a first chunk of 0x03 and 100 bytes makes the next request "Z.101".
    if (r.pos == 1) {
        if (data.empty() || data[0] != '\x03')
            return Fail(t, st, cx, "first preload chunk does not begin with 0x03: '" + FirstChars(data) + "'");
        data.erase(0, 1);
        t.ob3.clear();
    }
    if (data.empty()) {
        // An empty preload file: nothing more will come.
        r.done = true;
        return;
    }
    // pos counts from 1, so the copy must hold pos - 1 bytes before the chunk is added; this puts
    // the chunk at exactly the position that was asked for.
    t.ob3.resize(size_t(r.pos - 1));
    t.ob3 += data;
    r.pos += long(data.size());
}

// ---- "C." ----

const std::vector<std::string>& LoadList(const Terminal& t) {
    // The choice depends on load_done, so a series must be checked before that flag is set, or it
    // would be judged by the wrong list.
    return t.load_done ? t.group->object.agg_files : t.group->object.agg_first;
}

// Compares the terminal's records of one file with the PC side once the series is over. In mode
// 'D' the PC file itself gives the expected records; in mode 'M' the image does, after it has been
// checked against the PC file.
void CheckLoadFile(Terminal& t, const Step& st, const Context& cx, const ListEntry& e, char mode) {
    std::vector<Field> fields;
    if (!ParseDeclaration(DeclarationOf(*t.group, e.name), &fields))
        return Fail(t, st, cx, e.name + ": no usable declaration in the fixture");
    int L = PcRecordLength(fields);
    std::string pc, img;
    ReadWholeFile(cx.dir + "/" + PcFileOf(e, t.n), &pc);
    std::vector<std::string> pcrecs = SplitRecords(pc, L);
    const std::vector<std::string>& copy = t.files[e.name];
    std::vector<std::string> want;
    if (mode == 'D') {
        for (const std::string& rec : pcrecs) want.push_back(PcToTerminal(fields, rec));
        // During a global load, the image of an entry that has one must equal the PC file byte for
        // byte.
        if (e.image && !t.load_done) {
            std::string path = ImageFileOf(e, t.n);
            if (!ReadWholeFile(cx.dir + "/" + path, &img)) return Fail(t, st, cx, "image file " + path + " missing");
            if (img != pc) return Fail(t, st, cx, "image " + path + " differs from the PC file: " + Where(img, pc));
        }
    } else {
        // Numbered changes: the image holds the PC records, then blank records
        // for what the PC file lost; the terminal holds the image converted.
        std::string path = ImageFileOf(e, t.n);
        if (!ReadWholeFile(cx.dir + "/" + path, &img)) return Fail(t, st, cx, "image file " + path + " missing");
        std::vector<std::string> imgrecs = SplitRecords(img, L);
        // With records of 10 bytes, two in the PC file and three in the image, the image must be
        // the 20 bytes of the PC file and then 10 blanks.
        std::string expect_img = pc.substr(0, pcrecs.size() * size_t(L));
        for (size_t k = pcrecs.size(); k < imgrecs.size(); ++k) expect_img += std::string(size_t(L), ' ');
        if (img != expect_img)
            return Fail(t, st, cx, "image " + path + " after the update: " + Where(img, expect_img));
        // Records the PC file lost stay in the terminal as converted blank records, so the record
        // numbers after them do not shift.
        for (const std::string& rec : imgrecs) want.push_back(PcToTerminal(fields, rec));
    }
    if (copy != want) {
        // k ends at the first differing record, or at the length of the shorter list; the side
        // that has no record there is shown as "-".
        size_t k = 0;
        while (k < copy.size() && k < want.size() && copy[k] == want[k]) ++k;
        Fail(t, st, cx,
             e.name + ": the terminal holds " + Num(long(copy.size())) + " records, expected " + Num(long(want.size())) +
                 "; first difference at record " + Num(long(k) + 1) + ": got '" +
                 (k < copy.size() ? Visible(copy[k]) : "-") + "', expected '" + (k < want.size() ? Visible(want[k]) : "-") +
                 "'");
    }
}

// Four kinds of reply are told apart in this order: 0x03 alone ends the series, a leading 0x02
// announces a file, an empty reply brings nothing, and the rest is record lines for the file
// announced last.
void LoadReply(Terminal& t, const Step& st, const Context& cx, const std::string& reply) {
    StepRun& r = t.run;
    if (reply == kB03) {
        r.done = true;
        std::vector<std::string> expect;
        // A listed file is expected only if its PC file exists. The names are compared as
        // sequences, so a wrong order or a file announced twice fails too.
        for (const std::string& entry : LoadList(t)) {
            ListEntry e = ParseListEntry(entry, false);
            if (Exists(cx.dir + "/" + PcFileOf(e, t.n))) expect.push_back(e.name);
        }
        if (r.files_seen != expect) {
            Fail(t, st, cx, "files announced: [" + JoinWith(r.files_seen, ' ') + "], expected [" + JoinWith(expect, ' ') + "]");
            return;
        }
        for (const std::string& entry : LoadList(t)) {
            ListEntry e = ParseListEntry(entry, false);
            if (r.modes.count(e.name)) CheckLoadFile(t, st, cx, e, r.modes[e.name]);
        }
        // Set after the checks, since LoadList and CheckLoadFile still need to know whether this
        // series was the global load.
        t.load_done = true;
        return;
    }
    if (!reply.empty() && reply[0] == '\x02') {
        // The header is 0x02, the name, 0x01 and the mode. For a name of three characters sep is
        // 4, and substr(1, 3) takes just the name.
        size_t sep = reply.find('\x01');
        std::string name = reply.substr(1, sep == std::string::npos ? std::string::npos : sep - 1);
        std::string tail = sep == std::string::npos ? "" : reply.substr(sep + 1);
        // The literal for the 'M' tail is written in two pieces because a hex escape takes in all
        // hex digits that follow: "\x010" would be the single byte 0x10.
        if (tail == "D") r.mode = 'D';
        else if (tail == "M\x01" "0") r.mode = 'M';
        else return Fail(t, st, cx, "bad header '" + Visible(reply) + "'");
        // Every record follows in mode 'D', so the old copy goes. In mode 'M' it must stay, as the
        // numbered lines refer to its records.
        if (r.mode == 'D') t.files[name].clear();
        r.file = name;
        r.files_seen.push_back(name);
        r.modes[name] = r.mode;
        return;
    }
    if (reply.empty()) {
        // The time allowance ran out before a line was ready, or the
        // request failed (a full disk): asked on either way, after the
        // pause where failures are retried.
        ++r.empty;
        // Passes same_again as false, so the next request carries the next number. Without retries
        // an empty reply is merely counted and the series goes on.
        if (cx.retry_tries > 0) Failed(t, st, cx, "C." + Num(t.seq) + ": empty reply", false);
        return;
    }
    if (r.file.empty()) return Fail(t, st, cx, "records before any header: '" + FirstChars(reply) + "'");
    // Several lines may share a reply only up to 254 characters; a longer reply is accepted if it
    // is one single line.
    if (reply.size() > 254 && reply.find('\x0C') != std::string::npos)
        return Fail(t, st, cx, "reply of " + Num(long(reply.size())) + " characters holds more than one line");
    std::vector<std::string>& copy = t.files[r.file];
    for (const std::string& line : SplitAt(reply, '\x0C')) {
        if (r.mode == 'D') {
            copy.push_back(line);
            continue;
        }
        size_t sep = line.find('\x01');
        // A line without 0x01 gets k = 0 and is refused below.
        long k = sep == std::string::npos ? 0 : strtol(line.substr(0, sep).c_str(), nullptr, 10);
        // Numbers run from 1 to one past the records held, so changes cannot leave a gap: with
        // five records, 5 replaces the last, 6 appends and 7 fails. Comparing with Num(k) also
        // refuses forms such as "05".
        if (k < 1 || k > long(copy.size()) + 1 || line.substr(0, sep) != Num(k))
            return Fail(t, st, cx, "bad numbered line '" + Visible(line) + "' (terminal holds " + Num(long(copy.size())) + ")");
        if (k == long(copy.size()) + 1) copy.push_back(line.substr(sep + 1));
        else copy[size_t(k - 1)] = line.substr(sep + 1);
    }
}

// ---- "X." and "W." ----

void CheckTransfer(Terminal& t, const Step& st, const Context& cx, const std::string& file, const std::string& image) {
    // Two comparisons: the terminal's copy against the PC file with each 0x00 turned into a blank,
    // as packing delivers it, and the image against the PC file unchanged.
    std::string pc, img;
    if (!ReadWholeFile(cx.dir + "/" + file, &pc)) return Fail(t, st, cx, file + " cannot be read");
    const std::string& copy = t.archives[file];
    if (copy != AsPacked(pc)) return Fail(t, st, cx, "the terminal's copy of " + file + " differs: " + Where(copy, pc));
    if (!ReadWholeFile(cx.dir + "/" + image, &img)) return Fail(t, st, cx, "image file " + image + " missing");
    if (img != pc) Fail(t, st, cx, "image " + image + " differs from " + file + ": " + Where(img, pc));
}

struct TransferNames {
    std::string file, image;
    bool own = false;
};

TransferNames NamesOf(const Terminal& t, const Step& st, const Context& cx) {
    const TransferArchive* a = FindTransfer(*cx.fx, st.name);
    TransferArchive x;
    x.name = st.name;
    // What the step says about own wins over the fixture; an archive the fixture does not know
    // counts as not own.
    x.own = st.own_given ? st.own : (a ? a->own : false);
    return {TransferFileOf(x, t.n), TransferImageOf(x, t.n), x.own};
}

// True means the reply has been dealt with and the caller must return. Where a refusal is
// expected, a single 0x16 completes the step and any other reply fails it, the doubled 0x16
// included.
bool RefusalExpected(Terminal& t, const Step& st, const Context& cx, const std::string& reply) {
    if (!st.expect_fail) return false;
    if (reply == kFailed) t.run.done = true;
    else Fail(t, st, cx, "expected the refusal 0x16, got '" + FirstChars(reply) + "'");
    return true;
}

void XLoadReply(Terminal& t, const Step& st, const Context& cx, const std::string& reply) {
    StepRun& r = t.run;
    if (RefusalExpected(t, st, cx, reply)) return;
    TransferNames nm = NamesOf(t, st, cx);
    if (reply == kFailed) return Failed(t, st, cx, "X." + Num(r.pos) + " refused ('" + Visible(reply) + "')");
    if (reply == kNoTransfer) return Fail(t, st, cx, "X." + Num(r.pos) + " refused ('" + Visible(reply) + "')");
    // Cleared only once a reply is accepted, so a first request that is asked again still carries
    // the type byte and the name.
    r.first = false;
    std::string& copy = t.archives[nm.file];
    // Done before the end mark is looked at, so an archive that ends at once is compared as empty
    // and not as the copy of an earlier step.
    if (r.pos == 1) copy.clear();
    if (reply == kEnd) {
        r.done = true;
        return CheckTransfer(t, st, cx, nm.file, nm.image);
    }
    std::string data = UnpackFromLink(reply);
    if (data.empty()) return Fail(t, st, cx, "X." + Num(r.pos) + " sent nothing: '" + Visible(reply) + "'");
    copy.resize(size_t(r.pos - 1));
    copy += data;
    r.pos += long(data.size());
}

// Here pos is a record number, not a byte position. The copy is not cleared at the start, because
// the records received are laid over what earlier steps left.
void WUpdateReply(Terminal& t, const Step& st, const Context& cx, const std::string& reply) {
    StepRun& r = t.run;
    if (RefusalExpected(t, st, cx, reply)) return;
    TransferNames nm = NamesOf(t, st, cx);
    if (reply == kFailed) return Failed(t, st, cx, "W." + Num(r.pos) + " refused ('" + Visible(reply) + "')");
    if (reply == kNoTransfer) return Fail(t, st, cx, "W." + Num(r.pos) + " refused ('" + Visible(reply) + "')");
    r.first = false;
    std::string& copy = t.archives[nm.file];
    // A reply of digits alone closes the series; entries cannot be mistaken for it, since each
    // contains 0x01 and 0x17.
    if (!reply.empty() && reply.find_first_not_of("0123456789") == std::string::npos) {
        // Nothing more: the archive has this many records.
        long n = strtol(reply.c_str(), nullptr, 10);
        size_t at = copy.find('@');
        // The record length is read from the copy itself, as the offset of the first '@' plus 3.
        // With '@' at offset 17, L is 20, and a closing count of 5 needs at least 100 bytes;
        // anything beyond them is cut off.
        size_t L = at == std::string::npos ? 0 : at + 3;
        if (n > 0 && (L == 0 || copy.size() < size_t(n) * L))
            return Fail(t, st, cx, "W. ends with " + Num(n) + " records, the terminal holds " + Num(long(copy.size())) + " bytes");
        copy.resize(size_t(n) * L);
        r.done = true;
        return CheckTransfer(t, st, cx, nm.file, nm.image);
    }
    std::vector<std::pair<long, std::string>> entries;
    if (!ParseUpdateEntries(reply, &entries)) return Fail(t, st, cx, "bad W. reply '" + FirstChars(reply) + "'");
    for (const auto& [k, packed] : entries) {
        std::string rec = UnpackFromLink(packed);
        size_t L = rec.size();
        // A record may follow directly on the last one held but not further out. With L = 20 and
        // 60 bytes held, record 4 starts at 60 and is appended, while record 5 would start at 80
        // and fails.
        if (L == 0 || (k - 1) * long(L) > long(copy.size()))
            return Fail(t, st, cx, "W. record " + Num(k) + " beyond the terminal's copy of " + Num(long(copy.size())) + " bytes");
        if (copy.size() < size_t(k) * L) copy.resize(size_t(k) * L);
        copy.replace(size_t(k - 1) * L, L, rec);
        // The next request asks from the record after the last one applied.
        r.pos = k + 1;
    }
}

// ---- "D." ----

bool DownloadNext(Terminal& t, Request* rq) {
    // The series alternates: 0x03 asks for a file name, then that file's records go out in
    // batches, and when they are used up 0x03 asks for the next name. A file without records leads
    // straight to the next 0x03.
    StepRun& r = t.run;
    std::string body = "D." + Num(t.seq) + "\x01";
    r.rec_batch = 0;
    if (r.phase == 1 && r.rec_next < r.records.size()) {
        std::string joined;
        size_t i = r.rec_next;
        while (i < r.records.size()) {
            // Each record but the first of a batch costs one more byte for the 0x0C. Three records
            // of 80 bytes give 80, then 161, then 242, which is over 200, so two are sent. The
            // first record goes out whatever its length.
            size_t add = r.records[i].size() + (joined.empty() && i == r.rec_next ? 0 : 1);
            if (i > r.rec_next && joined.size() + add > 200) break;
            if (i > r.rec_next) joined += '\x0C';
            joined += r.records[i];
            ++i;
        }
        // rec_next stays where it is until the reply confirms the batch, so a request asked again
        // carries the same records.
        r.rec_batch = i - r.rec_next;
        body += joined;
        r.last_was_records = true;
    } else {
        body += "\x03";
        r.last_was_records = false;
    }
    rq->body = body;
    return true;
}

void CheckDownloads(Terminal& t, const Step& st, const Context& cx) {
    std::vector<std::string> expect;
    for (const std::string& entry : t.group->object.scar_files) expect.push_back(ParseListEntry(entry, true).name);
    if (t.run.files_seen != expect)
        return Fail(t, st, cx, "files asked for: [" + JoinWith(t.run.files_seen, ' ') + "], expected [" + JoinWith(expect, ' ') + "]");
    for (const std::string& entry : t.group->object.scar_files) {
        ListEntry e = ParseListEntry(entry, true);
        std::vector<Field> fields;
        ParseDeclaration(DeclarationOf(*t.group, e.name), &fields);
        std::string want, got;
        // The expected file is the confirmed records of this step, converted and joined in the
        // order sent.
        for (const std::string& rec : t.run.sent[e.name]) want += TerminalToPc(fields, rec);
        std::string path = DownloadFileOf(e, t.n);
        // A missing file is reported only if something was sent for it.
        if (!ReadWholeFile(cx.dir + "/" + path, &got) && !want.empty())
            return Fail(t, st, cx, "download file " + path + " missing");
        if (got != want) return Fail(t, st, cx, "download file " + path + ": " + Where(got, want));
    }
}

void DownloadReply(Terminal& t, const Step& st, const Context& cx, const std::string& reply) {
    StepRun& r = t.run;
    if (reply == kB01)  // not stored (records), or the announcement not recorded
        return Failed(t, st, cx, r.last_was_records ? "D. records of " + r.file + ": reply '<01>', expected '<03>'"
                                                    : "D. expected a file name or 0x02, got '<01>'");
    if (r.last_was_records) {
        Expect(t, st, cx, "D. records of " + r.file, reply, kB03);
        // Records count as sent only now, after the reply; the check at the end of the series uses
        // this list.
        for (size_t i = 0; i < r.rec_batch; ++i) r.sent[r.file].push_back(r.records[r.rec_next + i]);
        r.rec_next += r.rec_batch;
        return;
    }
    if (reply == kB02) {
        r.done = true;
        return CheckDownloads(t, st, cx);
    }
    if (reply.size() < 2 || reply[0] != '\x02')
        return Fail(t, st, cx, "D. expected a file name or 0x02, got '" + Visible(reply) + "'");
    r.file = reply.substr(1);
    r.files_seen.push_back(r.file);
    r.records = DownloadRecords(*cx.fx, t.n, r.file);
    r.sent[r.file].clear();
    r.rec_next = 0;
    // Stays 1 for the rest of the step; from here on rec_next against the number of records
    // decides what DownloadNext sends.
    r.phase = 1;
}

// ---- "V." ----

bool VDownloadNext(Terminal& t, const Step& st, const Context& cx, Request* rq) {
    StepRun& r = t.run;
    // The bytes are fetched anew for each request and again for the reply, so VDownloadBytes has
    // to give the same bytes every time for pos to stay meaningful.
    std::string data = VDownloadBytes(*cx.fx, t.n, st.name);
    // The limit keeps substr from throwing when pos lies beyond the end.
    std::string rest = data.substr(size_t(std::min<long>(r.pos - 1, long(data.size()))));
    int taken = 0;
    if (r.first) {
        // The name shares the request with the data, so it is taken off the room: a name of 8
        // characters leaves 172 for packed bytes.
        std::string packed = PackForLink(rest, 180 - int(st.name.size()), 1, &taken);
        rq->body = "V.1\x01" + st.name + "\x01" + packed;
    } else {
        std::string packed = PackForLink(rest, 200, 1, &taken);
        rq->body = "V." + Num(r.pos) + "\x01" + packed;
    }
    // Counts source bytes, not packed ones, because pos moves through the unpacked data.
    r.v_taken = taken;
    return true;
}

void VDownloadReply(Terminal& t, const Step& st, const Context& cx, const std::string& reply) {
    StepRun& r = t.run;
    if (RefusalExpected(t, st, cx, reply)) return;
    if (reply == kFailed) return Failed(t, st, cx, "V." + Num(r.pos) + ": reply '" + Visible(reply) + "', expected 0x18");
    if (reply != kEnd) return Fail(t, st, cx, "V." + Num(r.pos) + ": reply '" + Visible(reply) + "', expected 0x18");
    r.first = false;
    r.pos += r.v_taken;
    std::string data = VDownloadBytes(*cx.fx, t.n, st.name);
    // With 300 bytes sent as 180 and 120, pos goes 1, 181, 301 and the series ends. Empty data
    // still costs one request: pos stays 1, which is already beyond size 0.
    if (r.pos > long(data.size())) {
        r.done = true;
        std::string path = VDownloadFileOf(st.name, t.n), got;
        if (!ReadWholeFile(cx.dir + "/" + path, &got)) return Fail(t, st, cx, "download file " + path + " missing");
        std::string want = AsPacked(data);
        if (got != want) Fail(t, st, cx, "download file " + path + ": " + Where(got, want));
    }
}

}  // namespace

void Report::Fail(int term, int line, const std::string& what) {
    std::string who = term < 0 ? "controller" : "T" + TermNN(term);
    failures.push_back("line " + std::to_string(line) + ": " + who + ": " + what);
}

void Report::Note(int term, int line, const std::string& what) {
    std::string who = term < 0 ? "controller" : "T" + TermNN(term);
    notes.push_back("line " + std::to_string(line) + ": " + who + ": " + what);
}

char TypeByte(bool own, bool all) {
    // 'L' 0x4C and 'H' 0x48 carry 0x08, so "W." sends only what changed;
    // 'D' 0x44 and 'A' 0x41 ask for every record.
    if (own) return all ? 'D' : 'L';
    return all ? 'A' : 'H';
}

std::string PackForLink(const std::string& bytes, int room, int compress, int* taken) {
    PackStatus status;
    // At most kLongestRecord bytes are offered per call and a negative room counts as 0. The
    // caller must go on from *taken, since the packed length says nothing about how much of the
    // input went in.
    std::string packed = Pack(bytes.substr(0, kLongestRecord), size_t(std::max(room, 0)), compress == 1, &status);
    *taken = int(status.taken);
    return packed;
}

std::string UnpackFromLink(const std::string& packed) { return Unpack(packed, kLongestRecord); }

// An entry is digits, 0x01, the packed record and a closing 0x17, which stays part of the record.
// In "12", 0x01, "ab", 0x17 the separator is at 2 and the end at 5, so three bytes are taken from
// offset 3. An empty reply gives false, and after false the list may hold the entries read so far.
bool ParseUpdateEntries(const std::string& reply, std::vector<std::pair<long, std::string>>* entries) {
    entries->clear();
    size_t p = 0;
    while (p < reply.size()) {
        size_t sep = reply.find('\x01', p);
        if (sep == std::string::npos || sep == p) return false;
        std::string digits = reply.substr(p, sep - p);
        if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
        size_t end = reply.find('\x17', sep + 1);
        if (end == std::string::npos) return false;
        entries->push_back({strtol(digits.c_str(), nullptr, 10), reply.substr(sep + 1, end + 1 - (sep + 1))});
        p = end + 1;
    }
    return !entries->empty();
}

void BeginStep(Terminal& t, const Step&) { t.run = StepRun(); }

bool NextRequest(Terminal& t, const Step& st, const Context& cx, Request* rq) {
    StepRun& r = t.run;
    if (r.done) return false;
    rq->replying = true;
    ++r.requests;
    switch (st.action) {
    case Action::Preload: return PreloadNext(t, rq);
    case Action::Ob3: rq->body = "Z." + Num(r.pos); return true;
    case Action::Load: rq->body = "C." + Num(t.seq); return true;
    case Action::XLoad:
        // Only the first request of a transfer names the archive; later ones carry just the
        // position.
        rq->body = "X." + Num(r.pos) + (r.first ? std::string("\x01") + TypeByte(NamesOf(t, st, cx).own, false) + st.name : "");
        return true;
    case Action::WUpdate:
        rq->body = "W." + Num(r.pos) + (r.first ? std::string("\x01") + TypeByte(NamesOf(t, st, cx).own, st.all) + st.name : "");
        return true;
    case Action::Download: return DownloadNext(t, rq);
    case Action::VDownload: return VDownloadNext(t, st, cx, rq);
    case Action::Message:
    case Action::Debug:
        if (r.sent_message) {
            // Takes back the count made above, as nothing is sent while an answer is awaited.
            --r.requests;
            return false;  // waiting for the answer
        }
        rq->body = st.action == Action::Debug ? "Y.\x01" + st.text : st.text;
        rq->replying = false;
        r.sent_message = true;
        ++r.tries;
        // Without a wait the step is over as soon as the message is handed out.
        if (st.expect == Step::NoWait) r.done = true;
        return true;
    default:
        r.done = true;
        return false;
    }
}

void TakeReply(Terminal& t, const Step& st, const Context& cx, const std::string& reply) {
    // Both flags describe the latest reply alone; a handler sets them again through Failed.
    t.run.retry_wait = t.run.pause = false;
    switch (st.action) {
    case Action::Preload: PreloadReply(t, st, cx, reply); break;
    case Action::Ob3: Ob3Reply(t, st, cx, reply); break;
    case Action::Load: LoadReply(t, st, cx, reply); break;
    case Action::XLoad: XLoadReply(t, st, cx, reply); break;
    case Action::WUpdate: WUpdateReply(t, st, cx, reply); break;
    case Action::Download: DownloadReply(t, st, cx, reply); break;
    case Action::VDownload: VDownloadReply(t, st, cx, reply); break;
    default: break;
    }
    // Asked again, a failed request keeps its number: the driver's record
    // still expects it.
    if (t.run.retry_wait) return;
    // A pause that reaches this line comes from an empty "C." reply, so a run of those keeps
    // adding to retries, while any other reply that gets here starts the count afresh.
    if (!t.run.pause) t.run.retries = 0;
    // The number runs up to 30000 and then restarts at 1, so 0 is not used.
    if (st.action == Action::Load || st.action == Action::Download) t.seq = uint16_t(t.seq >= 30000 ? 1 : t.seq + 1);
}

void TakeAnswer(Terminal& t, const Step& st, const Context& cx, const std::string& text, bool from_debugger) {
    StepRun& r = t.run;
    bool waiting = (st.action == Action::Message || st.action == Action::Debug) && r.sent_message && !r.done;
    // A message nobody waits for is noted without failing the step, for example a second answer
    // after the first has ended it.
    if (!waiting) {
        cx.report->Note(t.n, st.line, std::string("message from the ") + (from_debugger ? "debugger" : "PC application") +
                                          " outside a wait: '" + Visible(text) + "'");
        return;
    }
    // A Debug step must be answered by the debugger and a Message step by the PC application.
    if (from_debugger != (st.action == Action::Debug))
        return Fail(t, st, cx, std::string("answer came from the ") + (from_debugger ? "debugger" : "PC application") +
                                   ": '" + Visible(text) + "'");
    if (st.expect == Step::NoAnswer) return Fail(t, st, cx, "an answer came although none was expected: '" + Visible(text) + "'");
    if (st.expect == Step::ExactAnswer && text != st.answer)
        return Fail(t, st, cx, "answer '" + Visible(text) + "', expected '" + Visible(st.answer) + "'");
    r.done = true;
}

void AnswerTimedOut(Terminal& t, const Step& st, const Context& cx, int answer_timeout_ms) {
    StepRun& r = t.run;
    // Here silence is the wanted result, so running out of time completes the step.
    if (st.expect == Step::NoAnswer) {
        r.done = true;
        return;
    }
    // tries was counted when the message went out: with answer_tries = 3 the third wait without an
    // answer fails the step.
    if (r.tries >= cx.answer_tries)
        return Fail(t, st, cx, "no answer after " + Num(r.tries) + " tries of " + Num(answer_timeout_ms) + " ms");
    r.sent_message = false;  // send it again
    ++r.repeats;
}

}  // namespace sim
