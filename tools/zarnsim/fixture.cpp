#include "fixture.h"

#include "object_records.h"
#include "sim_common.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sim {

namespace {

// Changes A to Z only, whatever the locale, so 8-bit bytes pass through as they are.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// Folds the name in byte by byte, then the number. With n = -1 the last factor is zero, so the
// seed depends on the name alone; the callers use that for files shared by all terminals. Any
// change here changes all generated record data.
uint64_t Mix(uint64_t seed, const std::string& what, int n) {
    uint64_t h = seed ^ 0xC0FFEE123456789ull;
    for (unsigned char c : what) h = (h ^ c) * 0x100000001B3ull;
    return h ^ (uint64_t(n + 1) * 0x9E3779B97F4A7C15ull);
}

// Draws a length from 0 to max_len, but the text can end up shorter because trailing blanks are
// removed.
std::string RandomText(Rng& rng, int max_len) {
    static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,-/";
    int len = int(rng.Below(uint64_t(max_len) + 1));
    std::string s;
    for (int i = 0; i < len; ++i) {
        if (rng.Below(40) == 0) s += '\xE9';  // an 8-bit letter now and then
        else s += chars[rng.Below(sizeof chars - 1)];
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// The minus sign counts towards the width, so width 3 can give "-07" but never a sign with three
// digits. A single character is always a digit, and leading zeros are possible.
std::string RandomNumber(Rng& rng, int width) {
    int len = 1 + int(rng.Below(uint64_t(width)));
    std::string s;
    if (len > 1 && rng.Below(4) == 0) {
        s += '-';
        --len;
    }
    for (int i = 0; i < len; ++i) s += char('0' + rng.Below(10));
    return s;
}

std::string MakeArchive(const std::string& decl, int records, uint64_t seed) {
    std::vector<Field> fields;
    ParseDeclaration(decl, &fields);
    std::string out;
    // Each record has a seed from its own index, so asking for more records leaves the earlier
    // ones unchanged.
    for (int k = 0; k < records; ++k) out += MakePcRecord(fields, RandomValues(fields, Mix(seed, decl, k)));
    return out;
}

// Creates each level in turn, so "/a/b" makes "/a/" and then "/a/b/". Levels that exist already
// are accepted, and an empty path succeeds without creating anything.
bool MakeDirs(const std::string& path) {
    std::string cur;
    std::stringstream ss(path);
    std::string part;
    if (!path.empty() && path[0] == '/') cur = "/";
    while (std::getline(ss, part, '/')) {
        if (part.empty()) continue;
        cur += part + "/";
        if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// Gives an empty string for a name without a slash, which WriteWholeFile takes as no directory to
// create.
std::string DirOf(const std::string& path) {
    size_t s = path.rfind('/');
    return s == std::string::npos ? "" : path.substr(0, s);
}

// Removes the files a previous run of the driver left: status file, images
// (".iNN") and downloads (".sNN"), in dir and its subdirectories one deep.
void RemoveRunFiles(const std::string& dir, int depth) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string p = dir + "/" + n;
        struct stat st{};
        if (stat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // The depth limit stops the descent: called with 1, it cleans dir and its direct
            // subdirectories, such as the "arc" the standard archives use.
            if (depth > 0) RemoveRunFiles(p, depth - 1);
            continue;
        }
        size_t dot = n.rfind('.');
        std::string ext = dot == std::string::npos ? "" : n.substr(dot + 1);
        // Only lower-case extensions match, which is the form DosToPath gives. PC files in ".dxx"
        // or ".dNN" do not match and stay until they are overwritten.
        bool run_file = n == "zarnsts.tmp" ||
                        (ext.size() == 3 && (ext[0] == 'i' || ext[0] == 's') && isdigit((unsigned char)ext[1]) &&
                         isdigit((unsigned char)ext[2]));
        if (run_file) unlink(p.c_str());
    }
    closedir(d);
}

}  // namespace

// Leaves *bytes untouched when the file cannot be opened.
bool ReadWholeFile(const std::string& path, std::string* bytes) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::stringstream ss;
    // An empty file makes this insertion set the fail bit of ss, but str() still gives an empty
    // string and the call succeeds.
    ss << f.rdbuf();
    *bytes = ss.str();
    return true;
}

// Replaces any earlier content and creates missing directories, so callers can write into
// subdirectories such as "arc" without preparing them.
bool WriteWholeFile(const std::string& path, const std::string& bytes) {
    std::string dir = DirOf(path);
    if (!dir.empty() && !MakeDirs(dir)) return false;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(f);
}

// All fields draw from one generator in order, so changing one field's type or width can also
// change the values after it.
std::vector<std::string> RandomValues(const std::vector<Field>& fields, uint64_t seed) {
    Rng rng(seed);
    std::vector<std::string> v;
    for (const Field& f : fields) v.push_back(f.type == 'S' ? RandomText(rng, f.width) : RandomNumber(rng, f.width));
    return v;
}

// The draws for group 1 come after those for group 0, so group 0 is the same with or without a
// second group. A new draw in between would shift all the random text and bytes that follow.
Fixture StandardFixture(uint64_t seed, int first0, int last0, int first1, int last1) {
    Fixture fx;
    fx.seed = seed;
    Rng rng(seed);

    Group g0;
    g0.number = 0;
    g0.first = first0;
    g0.last = last0;
    g0.program = "PROG0";
    ObjectContent& o = g0.object;
    for (int i = 0; i < 5; ++i) o.functions.push_back("FUNZ" + std::to_string(i) + " " + RandomText(rng, 60) + ";");
    // The longest text a record holds.
    std::string longest = "FUNZLUNGA ";
    while (longest.size() < 255) longest += char('A' + longest.size() % 26);
    o.functions.push_back(longest);
    // Three passwords go with two data texts because the last level has no data record.
    o.passwords = {"", "alfa", "Beta42"};
    o.data = {"DATI LIVELLO 0", "DATI LIVELLO 1 " + RandomText(rng, 30)};
    o.barcode = "EAN13 C128";
    // Each record is a name, a blank and the field declaration. ASSENTE is declared and listed in
    // agg_first but has no entry in pc_records, so no file is written for it. The text from the R
    // on in RESI is not part of the declaration.
    o.file_pack = {"CLIENTI S12U2D3", "ARTICOLI S8I2S20", "LISTINO S10D2U1", "ASSENTE S5S5",
                   "ORDINI S6U3S10",  "RESI S4D1R CAMPI RISERVATI"};
    o.agg_first = {"CLIENTI;RIARC\\", "ARTICOLI;-I", "ASSENTE;--", "LISTINO;--"};
    o.agg_files = {"CLIENTI;RIARC\\", "ARTICOLI;-I", "LISTINO;--"};
    o.scar_files = {"ORDINI;", "RESI;ARC\\"};
    g0.pc_records = {{"CLIENTI", 30}, {"ARTICOLI", 45}, {"LISTINO", 20}};
    // Raw bytes of any value, zero included, so this content cannot be handled as text.
    for (int i = 0; i < 1800; ++i) g0.ob3 += char(rng.Below(256));
    fx.groups.push_back(g0);

    // An empty range, with last1 below first1, leaves the second group out.
    if (last1 >= first1) {
        Group g1;
        g1.number = 1;
        g1.first = first1;
        g1.last = last1;
        g1.program = "PROG1";
        ObjectContent& p = g1.object;
        p.functions = {"G1 FUNZ A", "G1 FUNZ B " + RandomText(rng, 40)};
        p.passwords = {""};
        p.barcode = "";
        p.file_pack = {"LISTINO S10D2U1", "ORDINI S6U3S10"};
        p.agg_first = {"LISTINO;--"};
        p.agg_files = {"LISTINO;--"};
        p.scar_files = {"ORDINI;"};
        g1.pc_records = {{"LISTINO", 20}};
        for (int i = 0; i < 600; ++i) g1.ob3 += char(rng.Below(256));
        fx.groups.push_back(g1);
    }

    // MAGAZZ is one file for all terminals, while ARC\PREZZI has one per terminal in a
    // subdirectory.
    fx.transfers = {{"MAGAZZ", false, "S20U3S12", 60}, {"ARC\\PREZZI", true, "S10D4", 35}};
    return fx;
}

// The first matching group wins if ranges overlap. The pointer leads into fx and is valid only
// while its groups stay unchanged.
const Group* GroupOfTerminal(const Fixture& fx, int term) {
    for (const Group& g : fx.groups)
        if (term >= g.first && term <= g.last) return &g;
    return nullptr;
}

std::string DeclarationOf(const Group& g, const std::string& name) {
    for (const std::string& rec : g.object.file_pack) {
        size_t sp = rec.find(' ');
        // A record without a blank ends the search, even if a later one would match.
        if (sp == std::string::npos) break;
        if (rec.substr(0, sp) != name) continue;
        std::string rest = rec.substr(sp + 1);
        // The declaration stops at the first R: "S4D1R CAMPI RISERVATI" gives "S4D1".
        size_t r = rest.find('R');
        return r == std::string::npos ? rest : rest.substr(0, r);
    }
    return "";
}

// An upload entry has two flag characters before the prefix: "CLIENTI;RIARC\" means per terminal
// (R), with an image (I), prefix "ARC\". Any other character, such as "-", leaves the flag off. A
// download entry has no flags, so all the text after the semicolon is prefix.
ListEntry ParseListEntry(const std::string& entry, bool download) {
    ListEntry e;
    size_t semi = entry.find(';');
    e.name = entry.substr(0, semi);
    if (semi == std::string::npos) return e;
    std::string rest = entry.substr(semi + 1);
    if (download) {
        e.prefix = rest;
        return e;
    }
    e.per_terminal = rest.size() > 0 && rest[0] == 'R';
    e.image = rest.size() > 1 && rest[1] == 'I';
    e.prefix = rest.size() > 2 ? rest.substr(2) : "";
    return e;
}

// Turns "C:\ARC\X.DXX" into "/arc/x.dxx": lower case, no drive letter, forward slashes. The names
// built below all pass through here, so they agree with the files on disk.
std::string DosToPath(const std::string& name) {
    std::string s = Lower(name);
    if (s.size() >= 2 && s[1] == ':' && isalpha((unsigned char)s[0])) s = s.substr(2);
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

// "CLIENTI;RIARC\" gives "arc/clienti.dNN" with the terminal's number; a shared entry ends in
// ".dxx" and ignores term.
std::string PcFileOf(const ListEntry& e, int term) {
    return DosToPath(e.prefix + Lower(e.name) + (e.per_terminal ? ".d" + TermNN(term) : ".dxx"));
}

// An empty result means that the entry has no image.
std::string ImageFileOf(const ListEntry& e, int term) {
    return e.image ? DosToPath(e.prefix + Lower(e.name) + ".i" + TermNN(term)) : "";
}

std::string DownloadFileOf(const ListEntry& e, int term) {
    return DosToPath(e.prefix + Lower(e.name) + ".s" + TermNN(term));
}

// The terminal number matters only for an archive of its own; a shared one gives the same name for
// any term.
std::string TransferFileOf(const TransferArchive& a, int term) {
    return DosToPath(a.name + (a.own ? ".D" + TermNN(term) : ".DXX"));
}

std::string TransferImageOf(const TransferArchive& a, int term) { return DosToPath(a.name + ".I" + TermNN(term)); }

// The name must match exactly, including case and any directory prefix.
const TransferArchive* FindTransfer(const Fixture& fx, const std::string& name) {
    for (const TransferArchive& a : fx.transfers)
        if (a.name == name) return &a;
    return nullptr;
}

std::string VDownloadFileOf(const std::string& name, int term) { return DosToPath(name + ".S" + TermNN(term)); }

// Gives the same records on every call, so they can be recomputed for comparison instead of
// stored. The result is empty when the terminal has no group or the name has no usable
// declaration.
std::vector<std::string> DownloadRecords(const Fixture& fx, int term, const std::string& name) {
    const Group* g = GroupOfTerminal(fx, term);
    std::vector<Field> fields;
    if (!g || !ParseDeclaration(DeclarationOf(*g, name), &fields)) return {};
    std::vector<std::string> recs;
    // Adds 0 to 4 records, depending on name and terminal, so that the counts vary.
    int n = fx.download_records + int(Mix(fx.seed, name, term) % 5);
    for (int k = 0; k < n; ++k)
        recs.push_back(JoinWith(RandomValues(fields, Mix(fx.seed, name + "/s", term * 1000 + k)), '\x01'));
    return recs;
}

// Returns exactly v_bytes bytes, the same on every call for one terminal and name.
std::string VDownloadBytes(const Fixture& fx, int term, const std::string& name) {
    Rng rng(Mix(fx.seed, name + "/v", term));
    std::string out;
    while (int(out.size()) < fx.v_bytes) {
        // Records ending in 0x40 CR LF, with runs and 8-bit bytes among them.
        int len = 10 + int(rng.Below(30));
        // Each of the 10 to 39 turns adds a letter, a run of 3 to 22 zero digits or one byte from
        // 1 to 255, so a record can be longer than len.
        for (int i = 0; i < len; ++i) {
            uint64_t r = rng.Below(10);
            if (r < 6) out += char('A' + rng.Below(26));
            else if (r < 8) out += std::string(3 + rng.Below(20), '0');
            else out += char(1 + rng.Below(255));
        }
        out += "@\r\n";
    }
    // The loop ends on a whole record and may overshoot, so the last record can be cut, even
    // inside its ending.
    out.resize(size_t(fx.v_bytes));
    return out;
}

std::string ProbeKey(const std::string& hello_key, int k) { return hello_key + std::to_string(k); }
std::string ProbeValue(int k) { return "P" + std::to_string(k); }

int WriteConfig(const Fixture& fx, const ConfigSettings& cfg, const std::string& dir, std::string* err) {
    std::ostringstream c;
    c << "// config.neb written by zarnsim\r\n";
    c << "COM = 1," << cfg.baud << ",E,7,1\r\n";
    c << "COM1 = " << cfg.device << "\r\n";
    c << "STX = " << (cfg.framed ? 1 : 0) << "\r\n";
    c << "V = " << cfg.verbosity << "\r\n";
    c << "ONLINE = " << cfg.online << "\r\n";
    for (const Group& g : fx.groups)
        c << "P" << g.number << " = " << g.first << "-" << g.last << ":" << g.program << ".SRC\r\n";
    // The controller's hello question and its probes.
    c << kHelloKey << " = 1\r\n";
    for (int k = 0; k < kProbeKeys; ++k) c << ProbeKey(kHelloKey, k) << " = " << ProbeValue(k) << "\r\n";
    for (const std::string& x : cfg.extra) c << x << "\r\n";
    if (!WriteWholeFile(dir + "/config.neb", c.str())) {
        *err = "cannot write " + dir + "/config.neb";
        return -1;
    }
    return 0;
}

int WriteFixture(const Fixture& fx, const ConfigSettings& cfg, const std::string& dir, std::string* err) {
    if (!MakeDirs(dir)) {
        *err = "cannot create " + dir + ": " + strerror(errno);
        return -1;
    }
    RemoveRunFiles(dir, 1);
    if (WriteConfig(fx, cfg, dir, err) != 0) return -1;
    auto put = [&](const std::string& rel, const std::string& bytes) {
        if (WriteWholeFile(dir + "/" + rel, bytes)) return true;
        *err = "cannot write " + dir + "/" + rel;
        return false;
    };
    for (const Group& g : fx.groups) {
        if (!put(Lower(g.program) + ".obj", ObjectFileBytes(g.object)) || !put(Lower(g.program) + ".ob3", g.ob3))
            return -1;
        for (const std::string& entry : g.object.agg_first) {
            ListEntry e = ParseListEntry(entry, false);
            auto n = g.pc_records.find(e.name);
            if (n == g.pc_records.end()) continue;  // an entry whose PC file is missing on purpose
            std::string decl = DeclarationOf(g, e.name);
            if (e.per_terminal) {
                for (int t = g.first; t <= g.last; ++t)
                    if (!put(PcFileOf(e, t), MakeArchive(decl, n->second, Mix(fx.seed, e.name, t)))) return -1;
            } else if (!put(PcFileOf(e, g.first), MakeArchive(decl, n->second, Mix(fx.seed, e.name, -1)))) {
                return -1;
            }
        }
    }
    for (const TransferArchive& a : fx.transfers) {
        if (a.own) {
            for (const Group& g : fx.groups)
                for (int t = g.first; t <= g.last; ++t)
                    if (!put(TransferFileOf(a, t), MakeArchive(a.decl, a.records, Mix(fx.seed, a.name, t)))) return -1;
        } else if (!put(TransferFileOf(a, 0), MakeArchive(a.decl, a.records, Mix(fx.seed, a.name, -1)))) {
            return -1;
        }
    }
    return 0;
}

// Loads the archive, edits it as a list of records and writes it back whole. The same file,
// operation, count and seed give the same result.
int EditPcFile(const std::string& path, const std::string& decl, const std::string& op, int count, uint64_t seed,
               std::string* err) {
    std::vector<Field> fields;
    if (!ParseDeclaration(decl, &fields)) {
        *err = "no declaration for " + path;
        return -1;
    }
    std::string bytes;
    if (!ReadWholeFile(path, &bytes)) {
        *err = "cannot read " + path;
        return -1;
    }
    int len = PcRecordLength(fields);
    std::vector<std::string> recs = SplitRecords(bytes, len);
    Rng rng(seed);
    if (op == "change") {
        // One record can be drawn more than once, so count is the most that change, not the exact
        // number. An empty archive stays empty.
        for (int i = 0; i < count && !recs.empty(); ++i) {
            size_t k = size_t(rng.Below(recs.size()));
            recs[k] = MakePcRecord(fields, RandomValues(fields, rng.Next()));
        }
    } else if (op == "grow") {
        for (int i = 0; i < count; ++i) recs.push_back(MakePcRecord(fields, RandomValues(fields, rng.Next())));
    } else if (op == "shrink") {
        // Removes records from the end: 10 less 3 leaves 7. The comparison keeps the unsigned
        // subtraction from wrapping when count exceeds the number of records, which leaves an
        // empty file.
        recs.resize(recs.size() > size_t(count) ? recs.size() - size_t(count) : 0);
    } else {
        *err = "unknown edit '" + op + "' (change, grow, shrink)";
        return -1;
    }
    std::string out;
    for (const std::string& r : recs) out += r;
    if (!WriteWholeFile(path, out)) {
        *err = "cannot write " + path;
        return -1;
    }
    return 0;
}

}  // namespace sim
