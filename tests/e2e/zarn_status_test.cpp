// zarn-status on the status file of a real site: snapshots taken while the
// driver runs its series, and the file it leaves, shown as a table and as
// JSON and compared with the records the driver's own decoding reads; and
// the clear refusals of a missing, short or foreign file.
#include "site.h"

#include "status/status_file.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zarn::status;

namespace {

struct StatusRun {
    int code;
    std::string out, err;
};

// The tool gets the directory twice, as the "-C" option put before the caller's arguments and as
// its working directory. Output is read after the wait, so out and err are taken from a tool that
// has had up to 20 seconds to end.
StatusRun Status(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", dir});
    Process p(BuiltProgram("tools/zarn-status"), args, dir);
    int code = p.Wait(20000);
    return {code, p.Stdout(), p.Stderr()};
}

// The scenario text comes from zarnsim itself, so the test keeps no copy of it that could drift.
// The exit code is not looked at here.
std::string Scenario(const char* name) {
    Process p(BuiltProgram("tools/zarnsim"), {"--print-scenario", name}, "/");
    p.Wait(20000);
    return p.Stdout();
}

// The result has StatusRecCount entries whatever the file's length: decoding stops at the last
// whole record, and the entries after it stay value-initialized. Callers can therefore index by
// terminal number without a bounds check.
std::vector<TipoFileStatusRec> Records(const std::string& path) {
    std::string bytes = ReadFileBytes(path);
    std::vector<TipoFileStatusRec> recs(StatusRecCount);
    for (int n = 0; n < StatusRecCount && size_t(n + 1) * StatusRecSize <= bytes.size(); ++n)
        DecodeStatusRec(reinterpret_cast<const unsigned char*>(bytes.data()) + size_t(n) * StatusRecSize, recs[size_t(n)]);
    return recs;
}

// Python's parser judges the text independently of the code under test. The text goes through
// status.json in the given directory, which must be writable and keeps that file afterwards.
bool ValidJson(const std::string& text, const std::string& dir) {
    WriteFileBytes(dir + "/status.json", text);
    Process p("/usr/bin/python3", {"-c", "import json,sys; json.load(open(sys.argv[1]))", dir + "/status.json"}, dir);
    return p.Wait(20000) == 0;
}

TEST(ZarnStatus, ShowsTheRecordsTheDriverWritesDuringARealSeries) {
    Site site;
    std::string why;
    ASSERT_TRUE(site.StartSimulator(Scenario("full"), {}, &why)) << why;
    ASSERT_TRUE(site.StartDriver(&why)) << why;
    const std::string dir = site.run_dir();

    // While the series run: every snapshot is a whole status file.
    int snapshots = 0;
    // Each turn pumps the site once and then runs the tool once, so the snapshots fall at whatever
    // point the series has reached. A failed ASSERT leaves the test at once, without reaching the
    // later checks.
    while (site.SimulatorRunning()) {
        site.Pump();
        StatusRun r = Status(dir, {"--json"});
        ASSERT_EQ(r.code, 0) << r.err;
        ++snapshots;
    }
    EXPECT_EQ(site.SimulatorExit(20000), 0) << site.Diagnostics();
    EXPECT_GT(snapshots, 0);

    // What the series left: the table and the JSON say what the records hold.
    std::vector<TipoFileStatusRec> recs = Records(dir + "/zarnsts.tmp");
    StatusRun table = Status(dir, {});
    StatusRun all = Status(dir, {"--all"});
    StatusRun json = Status(dir, {"--json", "--all"});
    ASSERT_EQ(table.code, 0) << table.err;
    ASSERT_EQ(all.code, 0) << all.err;
    ASSERT_EQ(json.code, 0) << json.err;
    EXPECT_TRUE(ValidJson(json.out, dir)) << json.out;
    EXPECT_EQ(table.out.rfind("TERM GROUP SERIES", 0), 0u) << table.out;
    // One header line and one line for each record, 81 for 80 records; with --all there is no
    // closing line about hidden terminals.
    EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 1 + StatusRecCount) << all.out;

    int in_use = 0;
    for (int n = 0; n < StatusRecCount; ++n) {
        const TipoFileStatusRec& r = recs[size_t(n)];
        // The comma after the number is part of the search text, so terminal 1 is not found in the
        // entry of terminal 10.
        std::string object = "{\"terminal\": " + std::to_string(n) + ",";
        size_t at = json.out.find(object);
        ASSERT_NE(at, std::string::npos) << n;
        // The 16 characters skipped are the quoted key (14), the colon and a blank, so the search
        // for the brace starts at the value. If that is an object, the cut falls at its end; if it
        // is null, at the end of the terminal's own object. Anything checked in entry must
        // therefore stand before or inside last_request.
        std::string entry = json.out.substr(at, json.out.find('}', json.out.find("\"last_request\"", at) + 16) - at);
        // A record counts as blank when it has no function, no archive name and no request number.
        // Other fields do not matter: a kept reply in bakt alone leaves it blank.
        bool blank = !r.Funzione[0] && !r.PCFnome[0] && r.ProVUD == 0xFFFF;
        EXPECT_NE(entry.find(std::string("\"blank\": ") + (blank ? "true" : "false")), std::string::npos) << entry;
        EXPECT_NE(entry.find("\"function\": \"" + std::string(r.Funzione.data()) + "\""), std::string::npos) << entry;
        if (r.ProVUD != 0xFFFF) {
            EXPECT_NE(entry.find("\"number\": " + std::to_string(r.ProVUD)), std::string::npos) << entry;
        } else {
            EXPECT_NE(entry.find("\"last_request\": null"), std::string::npos) << entry;
        }
        // A "Z." record is left out because its file name is not taken from File; the
        // aligned-columns test below puts it in FileOb3.
        if (r.Funzione[0] && std::string(r.Funzione.data()) != "Z.") {
            EXPECT_NE(entry.find("\"file\": \"" + std::string(r.File.data()) + "\""), std::string::npos) << entry;
        }
        if (blank) continue;
        ++in_use;
        bool in_table = false;
        // Starting at the first newline skips the header. The blank after the number keeps
        // terminal 1 from matching the row of terminal 10, and after the last newline the
        // comparison starts at the end of the text, which compare allows.
        for (size_t line = table.out.find('\n'); line != std::string::npos; line = table.out.find('\n', line + 1))
            if (table.out.compare(line + 1, std::to_string(n).size() + 1, std::to_string(n) + " ") == 0) in_table = true;
        EXPECT_TRUE(in_table) << n << "\n" << table.out;
    }
    EXPECT_GT(in_use, 0) << "the series left their records";
    EXPECT_NE(table.out.find(std::to_string(StatusRecCount - in_use) + " terminals with blank records not shown"),
              std::string::npos)
        << table.out;
    EXPECT_EQ(site.StopDriver(), 0);
}

TEST(ZarnStatus, RefusesAMissingShortOrForeignFileClearly) {
    TempDir dir;
    // Zeroed records pass the tool's checks, so each altered copy must be refused for its one
    // altered record: the expected messages name records 3, 7 and 9, not 0.
    std::string whole(size_t(StatusFileSize), '\0');
    std::string foreign = whole;
    foreign.replace(size_t(3) * StatusRecSize + StatusOff::File, 86, std::string(86, 'A'));  // a text without its end
    std::string unknown = whole;
    unknown.replace(size_t(7) * StatusRecSize, 2, "Q.");
    std::string escape = whole;  // a record that would clear the screen
    escape.replace(size_t(9) * StatusRecSize, 5, "\x1B[2J\n");
    const struct {
        const char* name;
        const std::string* bytes;  // nullptr: no file
        std::string error;
    } cases[] = {
        {"missing", nullptr, "zarn-status: zarnsts.tmp: No such file or directory\n"},
        {"short", &whole, "zarn-status: zarnsts.tmp: 1537 bytes, shorter than the 122960 of 80 records"},
        {"foreign text", &foreign, "zarn-status: zarnsts.tmp: not a zarndrv status file (record 3: field File is not a terminated text)\n"},
        {"unknown function", &unknown, "zarn-status: zarnsts.tmp: not a zarndrv status file (record 7: function \"Q.\" is none of Z. X. W. V.)\n"},
        {"control bytes", &escape, "(record 9: function \"<27>[2J<10>\" is none of Z. X. W. V.)\n"},
    };
    for (const auto& c : cases) {
        std::remove(dir.file("zarnsts.tmp").c_str());
        if (c.bytes) WriteFileBytes(dir.file("zarnsts.tmp"), std::string(c.name) == "short" ? c.bytes->substr(0, StatusRecSize) : *c.bytes);
        // The empty string stands for no option, the table; both formats must refuse with the same
        // message.
        for (const char* format : {"", "--json"}) {
            StatusRun r = Status(dir.path(), *format ? std::vector<std::string>{format} : std::vector<std::string>{});
            EXPECT_EQ(r.code, 1) << c.name;
            // Nothing may reach standard output on a refusal, so a program reading the JSON never
            // gets part of a document.
            EXPECT_EQ(r.out, "") << c.name;
            EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << ": " << r.err;
            // The message has to show the escape byte as <27>; the raw byte would act on the
            // user's terminal.
            EXPECT_EQ(r.err.find('\x1B'), std::string::npos) << c.name;
        }
    }
    // A file of 80 blank records (no request: number 0xFFFF) is a status file, nothing in use.
    std::string blank = whole;
    // Zeros alone would not do: a request number of 0 is a real number, and the record would count
    // as in use.
    for (int n = 0; n < StatusRecCount; ++n) blank.replace(size_t(n) * StatusRecSize + StatusOff::ProVUD, 2, "\xFF\xFF");
    WriteFileBytes(dir.file("zarnsts.tmp"), blank);
    StatusRun r = Status(dir.path(), {"--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"status_file\": \"zarnsts.tmp\", \"terminals\": []}\n");
}

// Records as a driver leaves them: the series column follows the last
// request when it is of another kind than the archive function on record,
// a kept reply alone is a blank record, and every row stays under the
// header's columns.
TEST(ZarnStatus, TheSeriesFollowsTheLastRequestInAlignedColumns) {
    TempDir dir;
    std::string file(size_t(StatusFileSize), '\0');
    // Each call starts from a fresh blank record and overwrites all of record n, so an edit names
    // only the fields that differ and nothing remains from an earlier call for the same n.
    auto put = [&](int n, auto edit) {
        TipoFileStatusRec r{};
        r.ProVUD = 0xFFFF;
        edit(r);
        EncodeStatusRec(r, reinterpret_cast<unsigned char*>(file.data()) + size_t(n) * StatusRecSize);
    };
    for (int n = 0; n < StatusRecCount; ++n) put(n, [](TipoFileStatusRec&) {});
    auto text = [](auto& field, const char* value) { std::snprintf(field.data(), field.size(), "%s", value); };
    // The request "C." outranks the function "Z.", so the row must show the archive clienti.d01 at
    // 27 and not the preload's prog.ob3. AggFrst stays 0, which gives "load list".
    put(1, [&](TipoFileStatusRec& r) {  // a preload left behind a global load
        text(r.Funzione, "Z.");
        text(r.FileOb3, "prog.ob3");
        text(r.FirmFunz, "C.");
        r.ProVUD = 101;
        text(r.PCFnome, "clienti.d01");
        r.PCFrec = 27;
    });
    put(2, [&](TipoFileStatusRec& r) {  // a download and its request
        text(r.Funzione, "V.");
        text(r.File, "raccolta.s02");
        text(r.FirmFunz, "D.");
        r.ProVUD = 125;
    });
    put(3, [&](TipoFileStatusRec& r) { text(r.bakt, "saved reply"); });  // nothing under way
    // With no request on record the series comes from the function alone, the position from
    // NextRecAgg, and the last request is shown as "-".
    put(4, [&](TipoFileStatusRec& r) {
        text(r.Funzione, "W.");
        text(r.File, "art.d04");
        r.NextRecAgg = 12;
    });
    put(5, [&](TipoFileStatusRec& r) {  // a firmware preload after an update
        text(r.Funzione, "W.");
        text(r.FileObj, "prog.obj");
        text(r.FirmFunz, "B.F-");
        r.ProVUD = 7;
    });
    // No function is set, so the request and archive name alone put the record in use. The long
    // name and the five-digit position press on the column widths, and AggFrst 1 turns the label
    // into "update list".
    put(6, [&](TipoFileStatusRec& r) {  // the update list of a global load
        text(r.FirmFunz, "C.");
        r.ProVUD = 300;
        text(r.PCFnome, "a-rather-long-archive-name.d06");
        r.PCFrec = 65535;
        r.AggFrst = 1;
    });
    WriteFileBytes(dir.file("zarnsts.tmp"), file);
    StatusRun run = Status(dir.path(), {});
    ASSERT_EQ(run.code, 0) << run.err;

    std::vector<std::string> lines;
    for (size_t at = 0, eol; (eol = run.out.find('\n', at)) != std::string::npos; at = eol + 1)
        lines.push_back(run.out.substr(at, eol - at));
    ASSERT_GE(lines.size(), 2u) << run.out;
    // Where each column starts, from the header.
    std::vector<size_t> starts;
    // find gives the first match, so a heading must not also occur inside an earlier one.
    for (const char* h : {"TERM", "GROUP", "SERIES", "FILE", "POSITION", "LAST REQUEST", "RECORD"})
        starts.push_back(lines[0].find(h));
    auto cells = [&](const std::string& line) {
        std::vector<std::string> out;
        for (size_t c = 0; c < starts.size(); ++c) {
            // A column is in line when a blank stands just before its start and a non-blank on it;
            // a cell that overran its width would fail one of the two.
            EXPECT_TRUE(starts[c] == 0 || (line.size() > starts[c] && line[starts[c] - 1] == ' ' && line[starts[c]] != ' '))
                << "column " << c << " out of line:\n" << run.out;
            size_t end = c + 1 < starts.size() ? starts[c + 1] : line.size();
            // The two min calls cover a line shorter than the column's start: substr would throw
            // on a start past the end, and the unsigned subtraction would wrap. With a line of 10
            // and a last column at 80, this takes 0 characters from position 10.
            std::string cell = line.substr(std::min(starts[c], line.size()), end - std::min(end, starts[c]));
            out.push_back(cell.substr(0, cell.find_last_not_of(' ') + 1));
        }
        return out;
    };
    const std::vector<std::vector<std::string>> want = {
        {"1", "-", "archive transfer", "clienti.d01", "27 (load list)", "C.101", "in use"},
        {"2", "-", "download", "raccolta.s02", "-", "D.125", "in use"},
        {"4", "-", "update", "art.d04", "12", "-", "in use"},
        {"5", "-", "preload", "prog.obj", "-", "B.F-7", "in use"},
        {"6", "-", "archive transfer", "a-rather-long-archive-name.d06", "65535 (update list)", "C.300", "in use"},
    };
    // The header, the five rows and the closing line make 7; this is asserted first because the
    // loop below indexes lines by row.
    ASSERT_EQ(lines.size(), want.size() + 2) << run.out;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(cells(lines[i + 1]), want[i]) << run.out;
    // 80 records less the five in use; record 3, with only its kept reply, is among the 75.
    EXPECT_EQ(lines.back(), "75 terminals with blank records not shown (--all shows them)");
}

}  // namespace
