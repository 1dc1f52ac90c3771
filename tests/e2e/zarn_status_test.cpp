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

StatusRun Status(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", dir});
    Process p(BuiltProgram("tools/zarn-status"), args, dir);
    int code = p.Wait(20000);
    return {code, p.Stdout(), p.Stderr()};
}

std::string Scenario(const char* name) {
    Process p(BuiltProgram("tools/zarnsim"), {"--print-scenario", name}, "/");
    p.Wait(20000);
    return p.Stdout();
}

std::vector<TipoFileStatusRec> Records(const std::string& path) {
    std::string bytes = ReadFileBytes(path);
    std::vector<TipoFileStatusRec> recs(StatusRecCount);
    for (int n = 0; n < StatusRecCount && size_t(n + 1) * StatusRecSize <= bytes.size(); ++n)
        DecodeStatusRec(reinterpret_cast<const unsigned char*>(bytes.data()) + size_t(n) * StatusRecSize, recs[size_t(n)]);
    return recs;
}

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
    EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 1 + StatusRecCount) << all.out;

    int in_use = 0;
    for (int n = 0; n < StatusRecCount; ++n) {
        const TipoFileStatusRec& r = recs[size_t(n)];
        std::string object = "{\"terminal\": " + std::to_string(n) + ",";
        size_t at = json.out.find(object);
        ASSERT_NE(at, std::string::npos) << n;
        std::string entry = json.out.substr(at, json.out.find('}', json.out.find("\"last_request\"", at) + 16) - at);
        bool blank = !r.Funzione[0] && !r.PCFnome[0] && r.ProVUD == 0xFFFF && !r.bakt[0];
        EXPECT_NE(entry.find(std::string("\"blank\": ") + (blank ? "true" : "false")), std::string::npos) << entry;
        EXPECT_NE(entry.find("\"function\": \"" + std::string(r.Funzione.data()) + "\""), std::string::npos) << entry;
        if (r.ProVUD != 0xFFFF) {
            EXPECT_NE(entry.find("\"number\": " + std::to_string(r.ProVUD)), std::string::npos) << entry;
        } else {
            EXPECT_NE(entry.find("\"last_request\": null"), std::string::npos) << entry;
        }
        if (r.Funzione[0] && std::string(r.Funzione.data()) != "Z.") {
            EXPECT_NE(entry.find("\"file\": \"" + std::string(r.File.data()) + "\""), std::string::npos) << entry;
        }
        if (blank) continue;
        ++in_use;
        bool in_table = false;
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
    std::string whole(size_t(StatusFileSize), '\0');
    std::string foreign = whole;
    foreign.replace(size_t(3) * StatusRecSize + StatusOff::File, 86, std::string(86, 'A'));  // a text without its end
    std::string unknown = whole;
    unknown.replace(size_t(7) * StatusRecSize, 2, "Q.");
    const struct {
        const char* name;
        const std::string* bytes;  // nullptr: no file
        std::string error;
    } cases[] = {
        {"missing", nullptr, "zarn-status: zarnsts.tmp: No such file or directory\n"},
        {"short", &whole, "zarn-status: zarnsts.tmp: 1537 bytes, shorter than the 122960 of 80 records"},
        {"foreign text", &foreign, "zarn-status: zarnsts.tmp: not a zarndrv status file (record 3: field File is not a terminated text)\n"},
        {"unknown function", &unknown, "zarn-status: zarnsts.tmp: not a zarndrv status file (record 7: function \"Q.\" is none of Z. X. W. V.)\n"},
    };
    for (const auto& c : cases) {
        std::remove(dir.file("zarnsts.tmp").c_str());
        if (c.bytes) WriteFileBytes(dir.file("zarnsts.tmp"), std::string(c.name) == "short" ? c.bytes->substr(0, StatusRecSize) : *c.bytes);
        for (const char* format : {"", "--json"}) {
            StatusRun r = Status(dir.path(), *format ? std::vector<std::string>{format} : std::vector<std::string>{});
            EXPECT_EQ(r.code, 1) << c.name;
            EXPECT_EQ(r.out, "") << c.name;
            EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << ": " << r.err;
        }
    }
    // A file of 80 blank records (no request: number 0xFFFF) is a status file, nothing in use.
    std::string blank = whole;
    for (int n = 0; n < StatusRecCount; ++n) blank.replace(size_t(n) * StatusRecSize + StatusOff::ProVUD, 2, "\xFF\xFF");
    WriteFileBytes(dir.file("zarnsts.tmp"), blank);
    StatusRun r = Status(dir.path(), {"--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"status_file\": \"zarnsts.tmp\", \"terminals\": []}\n");
}

}  // namespace
