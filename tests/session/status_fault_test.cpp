// A status record that cannot be written: the archive request gets the
// failure reply, the record on disk stays as it was, and the same request
// once the disk is sound again goes on as if nothing had happened.
#include "config/config_reader.h"
#include "status/status_file.h"
#include "session_harness.h"
#include "support/archive_records.h"
#include "support/file_faults.h"
#include "support/object_file_writer.h"
#include "terminal/object_file.h"
#include "core/log_print.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace zarn::config;
using namespace zarn::core;
using namespace zarn::status;
using namespace zarn::terminal;

namespace {

TipoFileStatusRec Record(const std::string& bytes) {
    TipoFileStatusRec r{};
    DecodeStatusRec(reinterpret_cast<const unsigned char*>(bytes.data()), r);
    return r;
}

TEST(StatusRecordFault, UpdateRequestFailsAndStaysUntilTheRecordIsWritten) {
    for (const WriteFaultKind& kind : kWriteFaults) {
        SCOPED_TRACE(kind.name);
        ZarnVerbose = 0;
        ConfigRec = TipoConfigRec{};
        GROUPVUD.fill(0);
        SessionHarness h;
        ObjectFileSpec program;
        program.functions = {"f0"};
        WriteObjectFile(h.dir.file("prog.obj"), program);
        h.WriteConfig("V = 3\nSTX = 0\nP0 = 0-9:prog.src\n");
        ASSERT_EQ(h.Open(), 1);
        std::string archive = ArchiveRecords(5);
        WriteFileBytes(h.dir.file("cli.dxx"), archive);

        h.Send("5W.1\x01" "0cli\r");
        ASSERT_EQ(h.Line().rfind("51\x01", 0), 0u);  // the first records go out
        h.ClearLog();
        {
            FileFaultPlan plan(kind.faults(1, "zarnsts.tmp"));
            h.Send("5W.6\x01\r");
            EXPECT_EQ(h.Line(), "5\x16\r");
            EXPECT_GE(plan.fired(), 1);
        }
        std::vector<std::string> log = h.Log();
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
            return l.rfind("File di stato zarnsts.tmp: scrittura del record 5 fallita (", 0) == 0;
        }));
        EXPECT_EQ(Record(h.StatusRecord(5)).NextRecAgg, 1);

        h.Send("5W.6\x01\r");
        EXPECT_EQ(h.Line(), "55\r");
        TipoFileStatusRec after = Record(h.StatusRecord(5));
        EXPECT_EQ(after.NextRecAgg, 6);
        EXPECT_STREQ(after.Funzione.data(), "W.");
        EXPECT_EQ(ReadFileBytes(h.dir.file("cli.i05")), archive);
    }
}

}  // namespace
