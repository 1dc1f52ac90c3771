// Log printing: the verbosity filter, the numbered messages and the visible
// form of link messages, as the texts that reach command 1.
#include "config/config_reader.h"
#include "core/log_print.h"
#include "core/main_window.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace zarn::config;
using namespace zarn::core;

using namespace platform;

namespace {

std::vector<std::string> texts;  // command 1 texts, in order
std::vector<int> priorities;     // and the priority each was handed over with

long Recorder(Hwnd, int msg, long wparam, const char* lparam) {
    if (msg == WM_USER && wparam == CmdLogText) {
        texts.push_back(lparam ? lparam : "(null)");
        priorities.push_back(LogTextPriority());
    }
    return 0;
}

class LogPrintTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = hwndMain;
        hwndMain = CreateWindowProc(Recorder);
        texts.clear();
        priorities.clear();
        ZarnVerbose = 0;
        ConfigRec.Verboso = 1;
        SetNumberedMessagesSwitch(&ConfigRec.Verboso);
    }
    void TearDown() override {
        DestroyWindowProc(hwndMain);
        hwndMain = saved_;
        ConfigRec.Verboso = 0;
        ZarnVerbose = 0;
    }
    std::vector<std::string> Print(int n, const char* arg) {
        texts.clear();
        PrintVideo(n, arg, LOG_INFO);
        return texts;
    }
    Hwnd saved_ = 0;
};

TEST_F(LogPrintTest, NumberedMessagesAtVerbosityZero) {
    using V = std::vector<std::string>;
    const struct {
        int n;
        const char* arg;
        V out;
    } cases[] = {
        {1, "", V{"Rete DuzuDov versione 3.10 - 01/12/1997 per Vud2 e Tolvo\n", "Inizializzazione rete... \n"}},
        {2, "a.src", V{"Compilazione file sorgente a.src; attendere...\n"}},
        {4, "p.obj", V{"p.obj :questo file non esiste!\n"}},
        {6, "", V{"File di stato NON esiste! Creazione...\n"}},
        {10, "85", V{"Numero di terminale errato: 85\n"}},
        {11, "3A", V{}},  // needs verbosity 3
        {16, "", V{"\n*** Sessione Zarn conclusa ***\n"}},
        {17, "/OK", V{"", "TX: ", "\n"}},  // the message itself needs verbosity 3
        {18, "X.", V{"", "Errore nella funzione:  X.\n"}},
        {19, "config.neb", V{"Manca il file di configurazione:  config.neb\n"}},
        {0, "x", V{}},
        {20, "x", V{}},
        {-1, "x", V{}},
    };
    for (const auto& c : cases) EXPECT_EQ(Print(c.n, c.arg), c.out) << c.n;
    // Every number of the table says something.
    for (int n = 1; n <= 19; ++n) {
        if (n == 11) continue;
        EXPECT_FALSE(Print(n, "a").empty()) << n;
    }
}

TEST_F(LogPrintTest, NumberedMessagesAreSilentWhileVerbosoIsOff) {
    ConfigRec.Verboso = 0;
    ZarnVerbose = 5;
    for (int n = -1; n <= 20; ++n) EXPECT_TRUE(Print(n, "a").empty()) << n;
    // Texts logged by level still show.
    std::snprintf(Stampa.data(), Stampa.size(), "by level");
    aprintf(5, LOG_INFO);
    EXPECT_EQ(texts, std::vector<std::string>{"by level"});
}

TEST_F(LogPrintTest, LinkMessagesAtVerbosityThree) {
    ZarnVerbose = 3;
    EXPECT_EQ(Print(11, "3\x01" "A"), (std::vector<std::string>{"", "3<01>A<13>"}));
    EXPECT_EQ(Print(17, "/OK"), (std::vector<std::string>{"", "TX: ", "/OK<13>", "\n"}));
}

TEST_F(LogPrintTest, VisibleFormStopsAt250Columns) {
    ZarnVerbose = 3;
    const struct {
        std::string in, out;
    } cases[] = {
        {std::string(300, 'p'), std::string(250, 'p') + "<13>"},
        {std::string(70, '\x01'), [] {
             std::string s;
             for (int i = 0; i < 63; ++i) s += "<01>";
             return s + "<13>";
         }()},
        {"a\xe8" "b", "a\xe8" "b<13>"},
        {"", "<13>"},
    };
    for (const auto& c : cases) {
        texts.clear();
        DisplayMessageString(c.in.c_str());
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0], c.out);
    }
    ZarnVerbose = 2;
    texts.clear();
    DisplayMessageString("x");
    EXPECT_TRUE(texts.empty());
}

TEST_F(LogPrintTest, AprintfFiltersByLevel) {
    std::snprintf(Stampa.data(), Stampa.size(), "level three");
    ZarnVerbose = 2;
    aprintf(3, LOG_INFO);
    EXPECT_TRUE(texts.empty());
    ZarnVerbose = 3;
    aprintf(3, LOG_INFO);
    EXPECT_EQ(texts, std::vector<std::string>{"level three"});
}

// The priority is the caller's, for every text of a numbered message, and
// nested texts keep theirs; after the call the window sees LOG_INFO again.
TEST_F(LogPrintTest, EachTextCarriesThePriorityItsCallerGave) {
    ZarnVerbose = 3;
    PrintVideo(18, "Z.", LOG_NOTICE);
    PrintVideo(18, "X.", LOG_ERR);
    PrintVideo(17, "/OK", LOG_WARNING);
    EXPECT_EQ(priorities, (std::vector<int>{LOG_NOTICE, LOG_NOTICE, LOG_ERR, LOG_ERR, LOG_WARNING, LOG_WARNING,
                                             LOG_INFO, LOG_WARNING}));
    EXPECT_EQ(LogTextPriority(), LOG_INFO);
}

}  // namespace
