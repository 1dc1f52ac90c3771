// Common ground of the firmware dialogue tests: a fresh working directory per
// test with an object file for group 0, a recording main window for the log,
// and requests served as the session serves them: the terminal's status
// record read from the status file before each request and written after.
#pragma once

#include "config/config_reader.h"
#include "status/status_file.h"
#include "platform/loop/loop_clock.h"
#include "support/object_file_writer.h"
#include "support/recording_window.h"
#include "support/temp_dir.h"
#include "terminal/firmware.h"
#include "terminal/object_file.h"
#include "core/log_print.h"
#include "util/write_ahead_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace zarn::config;
using namespace zarn::core;
using namespace zarn::status;
using namespace zarn::terminal;

constexpr int kTerm = 5;

class FirmwareTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.Enter();
        zarn::util::CloseLog();  // the log of this directory, made at the first record written
        InstallRecordingMainWindow();
        ConfigRec = TipoConfigRec{};
        ConfigRec.NumeroSecondiTimeout = 40;
        ZarnVerbose = 5;
        platform::SetLoopClock(nullptr);
        FreshStatusRecord();
        RecordedTexts(1);
    }
    // The terminal's record cleared as at a new start, program file prog.obj.
    void FreshStatusRecord() {
        FileStatusRec = TipoFileStatusRec{};
        BlankStatusVud2();
        FileStatusRec.AggFrst = 0;
        std::snprintf(FileStatusRec.FileObj.data(), FileStatusRec.FileObj.size(), "prog.obj");
        ControlStatusFile();
        WriteStatusFile(kTerm);
    }
    void TearDown() override {
        platform::SetLoopClock(nullptr);
        for (int g = 0; g < MaxGroupsOBJ; ++g) ClearGroupOBJ(g);
    }

    // The object file of group 0, the group of the terminal served.
    void Install(const ObjectFileSpec& layout) {
        WriteObjectFile(dir.file("prog.obj"), layout);
        char name[] = "prog.obj";
        GRP = 0;
        ASSERT_EQ(ReadTestaOBJ(0, name), 0);
    }

    // One request of terminal kTerm; returns the reply.
    std::string Ask(const std::string& r, int npro = 0) {
        EXPECT_EQ(ReadStatusFile(kTerm), 0);
        EXPECT_EQ(gest_firmware(kTerm, npro, r.c_str()), 1) << r;
        std::string reply = t.data();
        // 1 for a request that failed; its failure reply is then in t.
        stored_ = FirmStoreReply(kTerm);
        EXPECT_EQ(std::string(t.data()), stored_ == 0 ? reply : std::string(t.data()));
        reply = t.data();
        FirmApplyImage(kTerm);
        return reply;
    }
    std::string AskB(int npro, char selector, const std::string& param = "") {
        return Ask("B." + std::to_string(npro) + std::string(1, selector) + param, npro);
    }
    std::string AskC() {
        int n = ++number_;
        return Ask("C." + std::to_string(n) + "\x01", n);
    }
    std::string AskD(const std::string& param) {
        int n = ++number_;
        return Ask("D." + std::to_string(n) + "\x01" + param, n);
    }

    // "C." requests until the reply 0x03 (included).
    std::vector<std::string> LoadSeries(int limit = 1000) {
        std::vector<std::string> replies;
        while (limit-- > 0) {
            replies.push_back(AskC());
            if (replies.back() == "\x03") return replies;
        }
        ADD_FAILURE() << "the series did not end";
        return replies;
    }

    void Write(const std::string& name, const std::string& bytes) { WriteFileBytes(dir.file(name), bytes); }
    std::string Read(const std::string& name) const { return ReadFileBytes(dir.file(name)); }
    bool Exists(const std::string& name) const { return PathExists(dir.file(name)); }

    std::vector<std::string> Log() const { return RecordedTexts(1); }
    bool Logged(const std::string& text) const {
        auto log = Log();
        return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    static std::string Framed(const std::string& text) { return "\r\n\t" + text + "\r\n"; }
    bool LoggedExactly(const std::string& text) const {
        auto log = Log();
        return std::find(log.begin(), log.end(), Framed(text)) != log.end();
    }

    TempDir dir;
    int number_ = 0;
    int stored_ = 0;  // what FirmStoreReply gave for the last request
};

// A record of the PC file for the declaration "S5U2D3" (22 bytes).
inline std::string Art(const std::string& s, const std::string& u, const std::string& d) {
    auto pad = [](const std::string& v, size_t w, bool left) {
        std::string b(w - v.size(), ' ');
        return left ? v + b : b + v;
    };
    return pad(s, 5, true) + pad(u, 5, false) + pad(d, 9, false) + "@\r\n";
}
