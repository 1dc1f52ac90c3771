// Log printing: the verbosity filter, the numbered messages and the visible
// form of link messages, as the texts that reach command 1.
#include "config/config_reader.h"
#include "core/log_print.h"
#include "core/log_repeat.h"
#include "core/main_window.h"

#include <gtest/gtest.h>

#include <algorithm>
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
        TheLogRepeats().Forget();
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
    // Each element of out is one text sent, not one line: message 17 sends an empty text, "TX: "
    // and a newline separately, and at verbosity 0 the part between the last two is missing.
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
    // The literal is split because A is a hex digit: "\x01A" would be read as one escape.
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

// A failure at the line's rate: logged once, then counted and reported
// every few seconds by the loop's clock, the traffic between passing as is.
class LogRepeatTest : public LogPrintTest {
protected:
    void SetUp() override {
        LogPrintTest::SetUp();
        platform::SetLoopClock(&clock);
    }
    void TearDown() override {
        TheLogRepeats().Forget();
        platform::SetLoopClock(nullptr);
        LogPrintTest::TearDown();
    }
    std::vector<std::pair<int, std::string>> Take() {
        std::vector<std::pair<int, std::string>> out;
        for (size_t i = 0; i < texts.size(); ++i) out.push_back({priorities[i], texts[i]});
        texts.clear();
        priorities.clear();
        return out;
    }
    platform::ManualClock clock;
};

using Logged = std::vector<std::pair<int, std::string>>;

TEST_F(LogRepeatTest, AnErrorAgainAndAgainIsLoggedOnceThenCountedEveryFewSeconds) {
    const char* failure = "\r\n\t### ERRORE Carico Archivi:VUD N:1 FILE <a.i01>: apertura fallita ###\r\n";
    for (int i = 1; i <= 10; ++i) {
        LogLine(LOG_INFO, ("Rx #" + std::to_string(i)).c_str());
        LogLine(LOG_INFO, "");  // nothing to show: no text between
        LogLine(LOG_ERR, failure);
        LogLine(LOG_WARNING, "Timeout in ricezione seriale");  // warnings pass, every time
    }
    Logged got = Take();
    EXPECT_EQ(std::count(got.begin(), got.end(), Logged::value_type{LOG_ERR, failure}), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), Logged::value_type{LOG_WARNING, "Timeout in ricezione seriale"}), 10);
    EXPECT_EQ(got.size(), 10u + 10u + 1u + 10u);

    clock.Advance(kRepeatReportMs - 1);
    EXPECT_EQ(Take(), Logged{});
    clock.Advance(1);
    const std::string report = "messaggio ripetuto 9 volte: ### ERRORE Carico Archivi:VUD N:1 FILE <a.i01>: apertura fallita ###";
    EXPECT_EQ(Take(), (Logged{{LOG_ERR, report}}));

    // Still failing: counted on; the same text at another priority is another text.
    LogLine(LOG_ERR, failure);
    LogLine(LOG_NOTICE, failure);
    clock.Advance(kRepeatReportMs);
    EXPECT_EQ(Take(), (Logged{{LOG_NOTICE, failure},
                                {LOG_ERR, "messaggio ripetuto 1 volta: ### ERRORE Carico Archivi:VUD N:1 FILE <a.i01>: apertura fallita ###"}}));
    // A whole period without it: the next one is logged in full, the one after counted.
    clock.Advance(kRepeatReportMs);
    EXPECT_EQ(Take(), Logged{});
    LogLine(LOG_ERR, failure);
    LogLine(LOG_ERR, failure);
    EXPECT_EQ(Take(), (Logged{{LOG_ERR, failure}}));
    // The end of the run tells what was counted.
    TheLogRepeats().Report();
    EXPECT_EQ(Take().size(), 1u);
}

TEST_F(LogRepeatTest, TextsThatTakeTurnsAreEachCountedAndReportedInTheOrderTheyLastCame) {
    for (int i = 0; i < 3; ++i) {
        LogLine(LOG_ERR, "Nome di file rifiutato: ../x");
        LogLine(LOG_ERR, "Errore nella funzione:  V.1");
    }
    LogLine(LOG_ERR, "Nome di file rifiutato: ../x");
    EXPECT_EQ(Take(), (Logged{{LOG_ERR, "Nome di file rifiutato: ../x"}, {LOG_ERR, "Errore nella funzione:  V.1"}}));
    clock.Advance(kRepeatReportMs);
    EXPECT_EQ(Take(), (Logged{{LOG_ERR, "messaggio ripetuto 2 volte: Errore nella funzione:  V.1"},
                                {LOG_ERR, "messaggio ripetuto 3 volte: Nome di file rifiutato: ../x"}}));

    // More texts than it follows: the oldest gives way, its count told first.
    TheLogRepeats().Forget();
    LogLine(LOG_ERR, "t0");
    LogLine(LOG_ERR, "t0");
    for (size_t i = 1; i <= kRepeatTexts; ++i) LogLine(LOG_ERR, ("t" + std::to_string(i)).c_str());
    Logged got = Take();
    ASSERT_EQ(got.size(), kRepeatTexts + 2);
    EXPECT_EQ(got[kRepeatTexts], (Logged::value_type{LOG_ERR, "messaggio ripetuto 1 volta: t0"}));
    LogLine(LOG_ERR, "t0");  // forgotten: in full again
    EXPECT_EQ(Take(), (Logged{{LOG_ERR, "t0"}}));
}

}  // namespace
