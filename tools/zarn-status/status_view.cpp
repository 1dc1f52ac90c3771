/*
 * Turns the driver's binary status file into one view per terminal, and the views into a table or
 * a JSON document. ReadStatusView loads the records, has ForeignRecord check the raw bytes, and
 * passes each decoded record to ViewOf, which picks the series, file and position to show.
 * ApplyGroups writes group numbers into terminals already read, so it has to run after
 * ReadStatusView and before the text is made. StatusTable and StatusJson work from the finished
 * view alone. Terminal n sits at index n of the vector throughout.
 */
#include "status_view.h"

#include "config/config_reader.h"
#include "session/session.h"
#include "terminal/object_file.h"
#include "util/byte_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>

using namespace zarn::config;
using namespace zarn::status;
using namespace zarn::terminal;
using namespace zarn::session;

namespace {

// A text field of the record as the file holds it: its bytes must end
// inside the field, or the file was not written by the driver.
struct RawField {
    const char* name;
    int offset;
    int size;
};
// ViewOf takes several of these fields as C strings. A text field used that way must be listed
// here, or a missing terminator would go unnoticed and the read would run past the field.
const RawField kTextFields[] = {
    {"Funzione", StatusOff::Funzione, sizeof TipoFileStatusRec::Funzione},
    {"File", StatusOff::File, sizeof TipoFileStatusRec::File},
    {"FileObj", StatusOff::FileObj, sizeof TipoFileStatusRec::FileObj},
    {"FileOb3", StatusOff::FileOb3, sizeof TipoFileStatusRec::FileOb3},
    {"bakt", StatusOff::bakt, sizeof TipoFileStatusRec::bakt},
    {"PCFnome", StatusOff::PCFnome, sizeof TipoFileStatusRec::PCFnome},
    {"ImgFnome", StatusOff::ImgFnome, sizeof TipoFileStatusRec::ImgFnome},
    {"BufAgg", StatusOff::BufAgg, sizeof TipoFileStatusRec::BufAgg},
    {"Decl", StatusOff::Decl, sizeof TipoFileStatusRec::Decl},
};

const char* SeriesOf(const std::string& function) {
    if (function == "Z.") return "preload";
    if (function == "X.") return "load";
    if (function == "W.") return "update";
    if (function == "V.") return "download";
    return nullptr;
}

// The series of the archive function a firmware request's code stands
// beside: "B." preloads, "C." loads (its update list updates), "D."
// downloads.
const char* RequestSeries(const std::string& code, bool update_list) {
    if (code == "B.") return "preload";
    if (code == "C.") return update_list ? "update" : "load";
    if (code == "D.") return "download";
    return nullptr;
}

// Returns the first reason to refuse the record, or an empty string when it passes. The terminator
// check comes first because the function name is then read as a C string.
std::string ForeignRecord(const unsigned char* rec, int n) {
    for (const RawField& f : kTextFields)
        if (!std::memchr(rec + f.offset, 0, size_t(f.size)))
            return "record " + std::to_string(n) + ": field " + f.name + " is not a terminated text";
    std::string function(reinterpret_cast<const char*>(rec + StatusOff::Funzione));
    if (!function.empty() && !SeriesOf(function))
        return "record " + std::to_string(n) + ": function \"" + zarn::util::ShownBytes(function) +
               "\" is none of Z. X. W. V.";
    // Read as a signed byte, so a stored 0xFF is reported as -1.
    int8_t agg = int8_t(rec[StatusOff::AggFrst]);
    if (agg != 0 && agg != 1) return "record " + std::to_string(n) + ": list flag " + std::to_string(agg) + " is not 0 or 1";
    return {};
}

// Expects a record that ForeignRecord has passed. Fields left at their defaults mean "none": -1
// for numbers, empty for texts.
TerminalView ViewOf(int n, const TipoFileStatusRec& r) {
    TerminalView t;
    t.terminal = n;
    t.function = r.Funzione.data();
    // 0xFFFF marks a record without a last request; last_request then stays -1 and the head stays
    // empty.
    if (r.ProVUD != 0xFFFF) {
        t.last_request = r.ProVUD;
        // The head holds the request's code and its number: the code up to the digits.
        for (char c : r.FirmFunz) {
            if (c == 0 || (c >= '0' && c <= '9')) break;
            if (zarn::util::ShownAsItIs((unsigned char)c)) t.last_head += c;
        }
    }
    // The series follows the last request: an archive function's record
    // stays behind while the terminal goes on with a firmware series of
    // another kind.
    const std::string code = t.last_head.substr(0, 2);
    const char* requested = RequestSeries(code, r.AggFrst != 0);
    const char* recorded = SeriesOf(t.function);
    // The recorded function counts when the last request agrees with it or names no series. With
    // "X." recorded and head "C." (list flag 0) both say load, so File is shown; with "X."
    // recorded and head "B." the request says preload, and the next branch shows FileObj.
    if (recorded && (!requested || std::strcmp(requested, recorded) == 0)) {
        t.series = recorded;
        t.file = t.function == "Z." ? r.FileOb3.data() : r.File.data();
        if (t.function == "W.") t.position = r.NextRecAgg;
    } else if (code == "B.") {
        t.series = "preload";
        t.file = r.FileObj.data();
    } else if (requested || r.PCFnome[0]) {
        // Reached for "C." or "D." requests that no recorded function matches, and for other heads
        // when PCFnome is filled. The position is taken only along with a file name.
        t.series = "archive transfer";
        t.file = r.PCFnome.data();
        if (r.PCFnome[0]) t.position = r.PCFrec;
        t.list = code == "D." ? "download list" : r.AggFrst ? "update list" : "load list";
    }
    // Both must be missing: a request number without a recognised series still makes the record
    // "in use", and number 0 counts as a request.
    t.blank = t.series.empty() && t.last_request < 0;
    return t;
}

std::string JsonText(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7F) {
            // Bytes above 0x7E as the Latin-1 characters they were on the PC.
            char g[8];
            std::snprintf(g, sizeof g, "\\u%04x", unsigned(c));
            out += g;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

}  // namespace

// On a foreign record the view already holds the path and the terminals before it, so use the view
// only when this returns true.
bool ReadStatusView(const std::string& path, StatusView* view, std::string* why) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    std::vector<unsigned char> bytes(static_cast<size_t>(StatusFileSize));
    bool ok = fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        close(fd);
        *why = path + ": not a regular file";
        return false;
    }
    size_t got = 0;
    while (ok && got < bytes.size()) {
        ssize_t n = pread(fd, bytes.data() + got, bytes.size() - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // End of file is not a read error: ok stays true and the length check below reports
            // the short file.
            ok = n == 0;
            break;
        }
        got += size_t(n);
    }
    // Saved before close, which may change errno. It serves a failed fstat as well, since the read
    // loop is then skipped.
    int err = errno;
    close(fd);
    if (!ok) {
        *why = path + ": " + std::strerror(err);
        return false;
    }
    // Only a short file is refused here; bytes beyond the 80 records are not read.
    if (got < bytes.size()) {
        *why = path + ": " + std::to_string(got) + " bytes, shorter than the " + std::to_string(StatusFileSize) +
               " of 80 records: not a whole status file";
        return false;
    }
    view->path = path;
    view->terminals.clear();
    for (int n = 0; n < StatusRecCount; ++n) {
        const unsigned char* rec = &bytes[size_t(n) * StatusRecSize];
        std::string foreign = ForeignRecord(rec, n);
        if (!foreign.empty()) {
            *why = path + ": not a zarndrv status file (" + foreign + ")";
            return false;
        }
        TipoFileStatusRec r{};
        DecodeStatusRec(rec, r);
        view->terminals.push_back(ViewOf(n, r));
    }
    return true;
}

// P0 is asked for first, and an empty value ends the loop, so P1 is not looked up without P0.
void ApplyGroups(StatusView* view) {
    for (int g = 0; g < 2; ++g) {
        char key[3] = {'P', char('0' + g), 0};
        std::array<char, 151> value{};
        GestSetupNeb(key, value);
        if (!value[0]) break;  // as the driver: no P0, no groups
        int first = 0, last = 0;
        char obj[sizeof TipoFileStatusRec::FileObj], ob3[sizeof TipoFileStatusRec::FileOb3];
        ParseProgramGroup(value.data(), &first, &last, obj, ob3, sizeof obj);
        if (first < 0) first = 0;
        if (last > MaxTerminals - 1) last = MaxTerminals - 1;
        // A range whose first number is above its last sets nothing. Where the two groups overlap,
        // P1 is written later and stands.
        for (int j = first; j <= last; ++j)
            if (j < int(view->terminals.size())) view->terminals[size_t(j)].group = g;
    }
}

std::string StatusTable(const StatusView& view, bool all) {
    using Row = std::array<std::string, 7>;
    std::vector<Row> rows = {{"TERM", "GROUP", "SERIES", "FILE", "POSITION", "LAST REQUEST", "RECORD"}};
    int hidden = 0;
    for (const TerminalView& t : view.terminals) {
        if (t.blank && !all) {
            ++hidden;
            continue;
        }
        std::string pos = t.position < 0 ? "-" : std::to_string(t.position);
        // The list name follows the position even when there is none: "12 (load list)" or "- (load
        // list)".
        if (!t.list.empty()) pos += " (" + t.list + ")";
        rows.push_back({std::to_string(t.terminal), t.group < 0 ? "-" : "P" + std::to_string(t.group),
                        t.series.empty() ? "-" : t.series, t.file.empty() ? "-" : zarn::util::ShownBytes(t.file),
                        pos, t.last_request < 0 ? "-" : t.last_head + std::to_string(t.last_request),
                        t.blank ? "blank" : "in use"});
    }
    // Columns as wide as their widest cell, at least the usual widths.
    std::array<size_t, 7> width = {4, 5, 16, 24, 10, 12, 0};
    // The last column is left out, as nothing follows it that would need aligning.
    for (const Row& row : rows)
        for (size_t c = 0; c + 1 < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
    std::string out;
    for (const Row& row : rows) {
        for (size_t c = 0; c < row.size(); ++c) {
            out += row[c];
            // The widths were raised to the longest cell, so the subtraction cannot go below zero.
            // One extra space separates columns: in the first, 4 wide, "7" gets 3 + 1 spaces.
            if (c + 1 < row.size()) out += std::string(width[c] - row[c].size() + 1, ' ');
        }
        out += '\n';
    }
    if (hidden) out += std::to_string(hidden) + " terminals with blank records not shown (--all shows them)\n";
    return out;
}

// Numbers of -1 and empty texts become null, except function, which stays an empty string.
std::string StatusJson(const StatusView& view, bool all) {
    std::string out = "{\"status_file\": " + JsonText(view.path) + ", \"terminals\": [";
    bool first = true;
    for (const TerminalView& t : view.terminals) {
        if (t.blank && !all) continue;
        out += first ? "\n  " : ",\n  ";
        first = false;
        out += "{\"terminal\": " + std::to_string(t.terminal);
        out += ", \"group\": " + (t.group < 0 ? std::string("null") : std::to_string(t.group));
        out += ", \"blank\": " + std::string(t.blank ? "true" : "false");
        out += ", \"function\": " + JsonText(t.function);
        out += ", \"series\": " + (t.series.empty() ? std::string("null") : JsonText(t.series));
        out += ", \"file\": " + (t.file.empty() ? std::string("null") : JsonText(t.file));
        out += ", \"position\": " + (t.position < 0 ? std::string("null") : std::to_string(t.position));
        out += ", \"list\": " + (t.list.empty() ? std::string("null") : JsonText(t.list));
        out += ", \"last_request\": " +
               (t.last_request < 0 ? std::string("null")
                                   : "{\"head\": " + JsonText(t.last_head) + ", \"number\": " +
                                         std::to_string(t.last_request) + "}");
        out += "}";
    }
    // first is still true when no terminal was written, which closes the array as "[]" on the same
    // line.
    out += first ? "]}\n" : "\n]}\n";
    return out;
}
