// A dying disk: every read and write of every file fails with EIO. No
// request is left unanswered: each kind gets its failure reply, and the
// terminal does not repeat until its time-out.
#include "config/config_reader.h"
#include "session_harness.h"
#include "support/archive_records.h"
#include "support/file_faults.h"
#include "support/object_file_writer.h"
#include "terminal/object_file.h"
#include "core/log_print.h"

#include <gtest/gtest.h>

using namespace zarn::config;
using namespace zarn::core;
using namespace zarn::terminal;

namespace {

TEST(DyingDisk, EveryRequestGetsItsFailureReply) {
    ZarnVerbose = 0;
    ConfigRec = TipoConfigRec{};
    GROUPVUD.fill(0);
    SessionHarness h;
    ObjectFileSpec program;
    program.functions = {"f0"};
    program.file_pack = {"ART S5U2D3", "ORD S3U1"};
    program.agg_first = {"ART;RI"};
    program.agg_files = {"ART;RI"};
    program.scar_files = {"ORD;"};
    WriteObjectFile(h.dir.file("prog.obj"), program);
    h.WriteConfig("V = 3\nSTX = 0\nP0 = 0-9:prog.src\n");
    ASSERT_EQ(h.Open(), 1);
    WriteFileBytes(h.dir.file("cli.dxx"), ArchiveRecords(5));
    WriteFileBytes(h.dir.file("art.d05"), "ab 123 -45\r\n");

    struct Case {
        const char* request;
        const char* reply;
    } cases[] = {
        {"5X.1\x01" "0cli\r", "5\x16\r"},
        {"5W.1\x01" "0cli\r", "5\x16\r"},
        {"5V.1\x01" "out\x01" "abc\r", "5\x16\r"},
        {"5C.1\x01\r", "5\r"},
        {"5D.1\x01\r", "5\x01\r"},
    };
    FileFaultPlan plan({{FileOp::Pread, 1, "", EIO, -1, 0}, {FileOp::Pwrite, 1, "", EIO, -1, 0},
                        {FileOp::Fsync, 1, "", EIO, -1, 0}, {FileOp::Fdatasync, 1, "", EIO, -1, 0}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        h.ClearLog();
        h.Send(c.request);
        EXPECT_EQ(h.Line(), c.reply);
    }
    EXPECT_GE(plan.fired(), 1);
}

}  // namespace
