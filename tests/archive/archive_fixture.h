// Common ground of the archive transfer tests: a fresh working directory per
// test, a recording main window for the log, a cleared status record and
// helpers to build requests and read replies.
#pragma once

#include "config/config_reader.h"
#include "status/status_file.h"
#include "link/stuff.h"
#include "support/recording_window.h"
#include "support/temp_dir.h"
#include "terminal/archive_private.h"
#include "terminal/params.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace zarn::config;
using namespace zarn::status;
using namespace zarn::link;
using namespace zarn::terminal;

class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.Enter();
        InstallRecordingMainWindow();
        ConfigRec.Verboso = 1;
        ConfigRec.NumeroSecondiTimeout = 40;
        FileStatusRec = TipoFileStatusRec{};
        std::memset(Tx, 0x55, sizeof Tx);
    }

    // Fills the parameters as the session splits a body: the fields given,
    // the rest empty. ends_with_separator: the body ended with 0x01, the
    // last field given is the empty one after it.
    TipoParamArray& Request(std::vector<std::string> fields, bool ends_with_separator = false) {
        for (auto& p : P) p[0] = 0;
        for (size_t i = 0; i < fields.size(); i++) std::snprintf(P[i].data(), P[i].size(), "%s", fields[i].c_str());
        IsParamNotEmpty = ends_with_separator ? static_cast<int>(fields.size()) - 1 : 255;
        return P;
    }

    std::string Reply() const { return std::string(Tx); }
    bool Failed() const { return Reply() == "\x16"; }
    bool NoTransfer() const { return Reply() == "\x16\x16"; }

    std::vector<std::string> Log() const { return RecordedTexts(1); }
    bool Logged(const std::string& text) const {
        auto log = Log();
        return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

public:
    static std::string Unpack(const std::string& packed) {
        std::vector<char> out(2651);
        rx_stuff_status.restart = 1;
        rx_stuff_status.len_buffer = 2650;
        int n = UnStuff(out.data(), packed.c_str());
        return std::string(out.data(), n);
    }
    static std::string Pack(const std::string& bytes) {
        std::vector<char> out(256);
        tx_stuff_status.restart = 1;
        tx_stuff_status.len_buffer = static_cast<uint16_t>(bytes.size());
        tx_stuff_status.compress_termi = 1;
        Stuff(out.data(), bytes.data(), 255);
        return std::string(out.data());
    }

protected:
    void Write(const std::string& name, const std::string& bytes) { WriteFileBytes(dir.file(name), bytes); }
    std::string Read(const std::string& name) const { return ReadFileBytes(dir.file(name)); }
    bool Exists(const std::string& name) const { return PathExists(dir.file(name)); }

    TempDir dir;
    TipoParamArray P{};
    char Tx[265];
};

// Text of a fixed-size record field.
template <size_t N>
std::string Text(const std::array<char, N>& field) {
    return std::string(field.data());
}
template <size_t N>
void SetText(std::array<char, N>& field, const std::string& text) {
    std::snprintf(field.data(), N, "%s", text.c_str());
}
