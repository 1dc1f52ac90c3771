// When a reply to a terminal's firmware request reaches the line, the
// terminal's status record on disk already knows it: a driver killed right
// after the reply went out is started again with a record that matches what
// the terminal has, and the terminal's next request continues the series.
// The archive's image, written after the reply, is completed by the next
// start from the log.
#include "status/status_file.h"
#include "link/link_frame.h"
#include "link/serial_driver.h"
#include "platform/serial/comm_fake.h"
#include "session/session.h"
#include "support/object_file_writer.h"
#include "support/recording_window.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

using namespace zarn::status;
using namespace zarn::link;
using namespace zarn::terminal;
using namespace zarn::session;

namespace {

// A line that reads terminal 1's record from the status file when the
// driver writes its first byte.
class RecordAtWriteLine : public platform::FakeCommLine {
public:
    int Write(int h, const void* buf, int n) override {
        if (record.empty()) record = ReadFileBytes("zarnsts.tmp").substr(1537, 1537);
        return FakeCommLine::Write(h, buf, n);
    }
    std::string record;
};

// A line that keeps, when the driver writes a reply, the files a driver
// killed at that moment would leave.
class SnapshotAtWriteLine : public platform::FakeCommLine {
public:
    int Write(int h, const void* buf, int n) override {
        if (armed) {
            for (const char* name : {"zarnsts.tmp", "zarnwal.tmp", "cli.i01"}) files[name] = ReadFileBytes(name);
            armed = false;
        }
        return FakeCommLine::Write(h, buf, n);
    }
    bool armed = false;
    std::map<std::string, std::string> files;
};

void Deliver(const char* message) {
    std::snprintf(local_buffer_rx.data(), local_buffer_rx.size(), "%s", message);
    StxRec.STX_Active = 0;
    int16_t nt = 0;
    RxZARN(&nt, param);
}

uint16_t ProVUD(const std::string& rec) { return uint16_t(uint8_t(rec[275]) | uint8_t(rec[276]) << 8); }

TEST(ReplyAfterRecord, FirmwareRepliesGoOutAfterTheRecordIsWritten) {
    TempDir dir;
    dir.Enter();
    InstallRecordingMainWindow();
    ObjectFileSpec layout;
    layout.file_pack = {"CLI S4"};
    layout.agg_first = {"CLI;--"};
    WriteObjectFile(dir.file("prog.obj"), layout);
    WriteFileBytes(dir.file("cli.dxx"), "c1  @\r\nc2  @\r\n");
    WriteFileBytes(dir.file("config.neb"), "STX = 0\nCOM = 1,9600,N,8,1\nCOM1 = /dev/line\nP0 = 1-3:prog.src\n");
    RecordAtWriteLine line;
    platform::SetCommLine(&line);
    char config[] = "CONFIG.NEB";
    ASSERT_EQ(OpenZARN(config), 1);

    // Terminal 1 asks for the first item of its global load, as a plain message.
    const char request[] = "1C.100";
    std::memcpy(local_buffer_rx.data(), request, sizeof request);
    StxRec.STX_Active = 0;
    int16_t nt = 0;
    RxZARN(&nt, param);

    EXPECT_EQ(line.sent, "1\x02" "CLI\x01" "D\r");
    ASSERT_EQ(line.record.size(), 1537u);
    EXPECT_EQ(ProVUD(line.record), 100) << "the record on disk when the reply went out";
    EXPECT_STREQ(line.record.c_str() + 277, "\x02" "CLI\x01" "D");  // the reply kept for a repeat
    close_ser();
    platform::SetCommLine(nullptr);
}

TEST(ReplyAfterRecord, ImageOfAReplyCutOffByAKillIsCompletedAtTheNextStart) {
    TempDir dir;
    dir.Enter();
    InstallRecordingMainWindow();
    ObjectFileSpec layout;
    layout.file_pack = {"CLI S4"};
    layout.agg_first = {"CLI;RI"};  // kept with an image
    WriteObjectFile(dir.file("prog.obj"), layout);
    const std::string pc = "c1  @\r\nc2  @\r\n";
    WriteFileBytes(dir.file("cli.d01"), pc);
    WriteFileBytes(dir.file("config.neb"), "STX = 0\nCOM = 1,9600,N,8,1\nCOM1 = /dev/line\nP0 = 1-3:prog.src\n");
    SnapshotAtWriteLine line;
    platform::SetCommLine(&line);
    char config[] = "CONFIG.NEB";
    ASSERT_EQ(OpenZARN(config), 1);
    Deliver("1C.1\x01");
    line.armed = true;
    Deliver("1C.2\x01");
    ASSERT_EQ(line.sent, "1\x02" "CLI\x01" "D\r" "1c1\x0c" "c2\r");
    ASSERT_EQ(ReadFileBytes("cli.i01"), pc);  // the running driver wrote it after the reply
    close_ser();

    // The disk as the killed driver left it, then a new start.
    ASSERT_EQ(line.files["cli.i01"], "") << "the image was written before the reply";
    ASSERT_FALSE(line.files["zarnwal.tmp"].empty()) << "the log holds the reply's records";
    for (const auto& [name, bytes] : line.files) WriteFileBytes(name, bytes);
    ASSERT_EQ(OpenZARN(config), 1);
    EXPECT_EQ(ReadFileBytes("cli.i01"), pc);
    close_ser();
    platform::SetCommLine(nullptr);
}

}  // namespace
