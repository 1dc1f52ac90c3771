// Whole terminal messages through the session, over a fixture working
// directory (an object file, PC archives, the status file), framed on the
// line as a network controller sends them. What must hold: every reply on
// the line is one well-formed frame whose text no link byte breaks, and
// nothing is written outside the working directory.
//
// Input: messages separated by 0xFF; each becomes the text of one frame
// (CR and NUL taken out, as such a frame could not be received).
#include "fuzz_support.h"

#include "link/link_frame.h"
#include "link/serial_driver.h"
#include "platform/serial/comm.h"
#include "session/session.h"
#include "support/line_frames.h"
#include "support/object_file_writer.h"
#include "support/temp_dir.h"
#include "core/main_window.h"

#include <filesystem>
#include <set>

using namespace zarn::core;
using namespace zarn::link;
using namespace zarn::terminal;
using namespace zarn::session;

namespace fs = std::filesystem;

namespace {

const std::set<std::string> kFixture = {"config.neb", "prog.obj", "prog.ob3", "art.d05", "cli.dxx", "ord.s05"};

std::string Art(const std::string& s, const std::string& u) {
    return (s + "     ").substr(0, 5) + ("     " + u).substr(u.size()) + "       -1@\r\n";
}

void WriteFixture() {
    WriteObjectFile("prog.obj", EverySectionProgram());
    WriteFileBytes("prog.ob3", "");
    WriteFileBytes("art.d05", Art("ab", "1") + Art("c\x0d", "2") + Art("e\x1e" "f", "3"));
    WriteFileBytes("cli.dxx", "c1  @\r\nc2  @\r\n");
}

// The set of names under dir, recursively.
std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        names.insert(it->path().string());
    return names;
}

// Every frame on the line: start, text free of link bytes, CR, check
// (escaped or not), end. A NAK travels as a frame of its own.
void CheckLine(const std::string& sent) {
    size_t i = 0;
    while (i < sent.size()) {
        FUZZ_CHECK(sent[i] == '\x1e', "byte %02X at %zu where a frame starts", (unsigned char)sent[i], i);
        size_t cr = sent.find('\r', i + 1);
        FUZZ_CHECK(cr != std::string::npos, "frame without its CR");
        std::string text = sent.substr(i + 1, cr - i - 1);
        if (text != "\x15")
            FUZZ_CHECK(LinkUnsafeByte(text.data(), text.size()) < 0, "reply [%s] holds a link byte", text.c_str());
        size_t end = cr + 2;
        if (end < sent.size() && sent[cr + 1] == '\x1d') ++end;
        FUZZ_CHECK(end < sent.size() && sent[end] == '\x1f', "frame without its end");
        i = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzLink& link = OpenFuzzLink("V = 0\r\nSTX = 1\r\nONLINE = 40\r\nP0 = 0-9:prog.src\r\n", true);
    (void)link;
    WriteFixture();
    char name[] = "CONFIG.NEB";
    if (OpenZARN(name) > 0) {
        platform::SetCommEventMask(idComDev, platform::EV_RXCHAR | platform::EV_ERR);
        RxResetBuffer();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzLink& link = OpenFuzzLink("", true);
    FUZZ_CHECK(idComDev >= 0, "the session did not open");
    // Every input starts from the fixture alone.
    for (const auto& e : fs::directory_iterator(link.work_dir)) {
        if (kFixture.count(e.path().filename().string()) == 0) fs::remove_all(e.path());
    }
    WriteFixture();
    const std::set<std::string> outside_before = Names(link.root);
    link.logs.clear();
    link.delivered.clear();
    RxInitState();
    RxResetBuffer();
    StxRec.STX_Active = 1;
    FuzzTakeSent();

    FuzzInput in{data, size};
    std::string all = in.Rest();
    size_t from = 0;
    while (from <= all.size()) {
        size_t to = all.find('\xff', from);
        if (to == std::string::npos) to = all.size();
        std::string text;
        for (size_t i = from; i < to && text.size() < 340; ++i)
            if (all[i] != '\r' && all[i] != '\0') text += all[i];
        from = to + 1;
        if (text.empty()) continue;
        FuzzArrive(LineFrame(text));
        std::string sent = FuzzTakeSent();
        if (getenv("FUZZ_SHOW")) fprintf(stderr, "[%s] -> [%s]\n", text.c_str(), sent.c_str());
        CheckLine(sent);
    }
    for (const std::string& name : Names(link.root)) {
        bool inside = name.rfind(link.work_dir + "/", 0) == 0 || name == link.work_dir;
        FUZZ_CHECK(inside || outside_before.count(name), "%s written outside the working directory", name.c_str());
    }
    return 0;
}
