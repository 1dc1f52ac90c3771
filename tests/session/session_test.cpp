// The network session over a pseudo-terminal: opening it, the routing of
// every kind of received message, and the two transmit routines.
#include "session/session.h"

#include "config/config_reader.h"
#include "status/status_file.h"
#include "link/link_frame.h"
#include "link/serial_driver.h"
#include "session_harness.h"
#include "session/stale_repeat.h"
#include "platform/loop/loop.h"
#include "platform/loop/loop_clock.h"
#include "support/object_file_writer.h"
#include "terminal/object_file.h"
#include "terminal/terminal_state.h"
#include "core/log_print.h"
#include "platform/serial/comm.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <poll.h>

#include <algorithm>
#include <cstring>

using namespace zarn::config;
using namespace zarn::core;
using namespace zarn::status;
using namespace zarn::link;
using namespace zarn::terminal;
using namespace zarn::session;

namespace {

// The entries are chosen so that a reply tells which section and index it came from: "B.1" with
// \x02 gives "f1", with \x04 "fp1". The group test also relies on the sizes, expecting 3 in
// LASTFUNPACK and 2 in LASTFILEPACK, so adding an entry here changes results elsewhere.
ObjectFileSpec Program() {
    ObjectFileSpec s;
    s.functions = {"f0", "f1", "f2"};
    s.passwords = {"", "pw1"};
    s.data = {"d0"};
    s.file_pack = {"fp0", "fp1"};
    s.barcode = "EAN";
    return s;
}

// Compares whole lines, the line end included: most start-up and error texts are logged with a
// "\n", the "RX: " and "TX: " ones without.
bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Expects the bytes of a whole record, as StatusRecord gives them when the file is long enough.
TipoFileStatusRec Record(const std::string& bytes) {
    TipoFileStatusRec r{};
    DecodeStatusRec(reinterpret_cast<const unsigned char*>(bytes.data()), r);
    return r;
}

// Puts a record straight into the status file.
void PutRecord(int n, const TipoFileStatusRec& r) {
    // WriteStatusFile takes its data from the global working record, so that is swapped for the
    // call and put back; the session then goes on with the record it had.
    TipoFileStatusRec saved = FileStatusRec;
    FileStatusRec = r;
    WriteStatusFile(n);
    FileStatusRec = saved;
}

// Each test gets its own harness, built before SetUp runs, so prog.obj lands in a fresh working
// directory. The configuration, the verbosity and the terminals' group table are globals that
// outlive a test, which is why SetUp clears them.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZarnVerbose = 0;
        ConfigRec = TipoConfigRec{};
        GROUPVUD.fill(0);
        WriteObjectFile(h.dir.file("prog.obj"), Program());
    }
    // The log is cleared after the opening, so a test sees the lines of its own traffic and not
    // those of start-up. A failed ASSERT in here leaves this helper but not the test that called
    // it.
    void OpenDefault(const std::string& extra = "") {
        h.WriteConfig("V = 3\nSTX = 0\nP0 = 0-9:prog.src\nABC = 7\n" + extra);
        ASSERT_EQ(h.Open(), 1);
        h.ClearLog();
    }
    SessionHarness h;
};

}  // namespace

// The terminal range and the two file names are cut out of one P line. With no '-' the last
// terminal comes back as 1, so "5:A" gives the empty range 5 to 1. The first '-' counts even
// inside the name: "1:A-B" gives 1 to 0. An extension is replaced and a missing one added, while
// the dots of ".." and ".\" are left alone.
TEST(SessionParse, ProgramGroupValues) {
    struct {
        const char* value;
        int first, last;
        const char* obj;
        const char* ob3;
    } cases[] = {
        {"1-3:C:\\PRG\\A.SRC", 1, 3, "C:\\PRG\\A.OBJ", "C:\\PRG\\A.OB3"},
        {"5:A", 5, 1, "A.OBJ", "A.OB3"},
        {"1-2:..\\A", 1, 2, "..\\A.OBJ", "..\\A.OB3"},
        {"1:A-B", 1, 0, "A-B.OBJ", "A-B.OB3"},
        {"0-4:.\\prog.src", 0, 4, ".\\prog.OBJ", ".\\prog.OB3"},
        {"2-7:prog", 2, 7, "prog.OBJ", "prog.OB3"},
        {"3", 3, 1, "", ""},
    };
    for (auto& c : cases) {
        // Values that no case expects, so a number the parser failed to set would show.
        int first = -9, last = -9;
        char obj[86], ob3[86];
        EXPECT_EQ(ParseProgramGroup(c.value, &first, &last, obj, ob3, sizeof obj), 0) << c.value;
        EXPECT_EQ(first, c.first) << c.value;
        EXPECT_EQ(last, c.last) << c.value;
        EXPECT_STREQ(obj, c.obj) << c.value;
        EXPECT_STREQ(ob3, c.ob3) << c.value;
    }
    int first, last;
    char obj[86], ob3[86];
    std::string longest = "1:" + std::string(81, 'a');  // 81 + ".OBJ" = 85 fits
    EXPECT_EQ(ParseProgramGroup(longest.c_str(), &first, &last, obj, ob3, sizeof obj), 0);
    EXPECT_EQ(std::strlen(obj), 85u);
    // 82 letters and ".OBJ" make 86 characters, which leaves no room for the closing zero in a
    // buffer of 86.
    std::string too_long = "1:" + std::string(82, 'a');
    EXPECT_EQ(ParseProgramGroup(too_long.c_str(), &first, &last, obj, ob3, sizeof obj), 1);
}

// The body is split at each \x01 into sixteen fields. IsParamNotEmpty tells how the body ended:
// after a closing separator it holds the number of separators, so "A\x01" gives 1 and two bare
// separators give 2. Otherwise it is 255, also for an empty body.
TEST(SessionParse, SplitIntoParameters) {
    struct {
        std::string body;
        std::vector<std::string> fields;  // the rest empty
        int is_param_not_empty;
    } cases[] = {
        {"HELLO\x01X", {"HELLO", "X"}, 255},
        {"A\x01", {"A", ""}, 1},
        {"A", {"A"}, 255},
        {"", {""}, 255},
        {"\x01\x01", {"", "", ""}, 2},
        {std::string(255, 'y'), {std::string(255, 'y')}, 255},
    };
    std::array<TipoParam, 16> p;
    for (auto& c : cases) {
        // Old text in every field shows that the split empties those the message does not fill, so
        // that no parameter of an earlier message survives.
        for (auto& f : p) std::strcpy(f.data(), "stale");
        ASSERT_EQ(SplitParam(c.body.c_str(), p), 0);
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(p[i].data(), i < int(c.fields.size()) ? c.fields[i] : "") << c.body << " #" << i;
        EXPECT_EQ(IsParamNotEmpty, c.is_param_not_empty) << c.body;
    }

    // 20 separators: the first 16 fields, the rest dropped.
    std::string body;
    // Builds f0 to f20. Fields f16 to f20 have no place in the array and must neither be written
    // past its end nor turn the message into an error.
    for (int i = 0; i < 21; ++i) body += std::string(i ? "\x01" : "") + "f" + std::to_string(i);
    ASSERT_EQ(SplitParam(body.c_str(), p), 0);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i].data(), "f" + std::to_string(i));
    EXPECT_EQ(IsParamNotEmpty, 255);

    // 16 separators with nothing after the last one.
    body.clear();
    for (int i = 0; i < 16; ++i) body += "a\x01";
    ASSERT_EQ(SplitParam(body.c_str(), p), 0);
    EXPECT_EQ(IsParamNotEmpty, 16);

    // A field past 255 characters refuses the whole message.
    body = "X.1\x01" + std::string(256, 'z');
    // 256 characters are one too many. The leading "X.1" would have fitted, but it is emptied too,
    // so that a caller cannot act on half a message.
    EXPECT_EQ(SplitParam(body.c_str(), p), 1);
    for (auto& f : p) EXPECT_STREQ(f.data(), "");
}

// The result tells how far the opening got: -5 without config.neb, -2 when a group has neither of
// its program files, -3 when the port settings are absent or refused, -4 when the device does not
// open. A positive result is the number of the port, so "COM = 2" gives 2.
TEST_F(SessionTest, OpenResults) {
    struct {
        const char* what;
        std::string config;
        bool with_port;
        int rc;
        std::vector<std::string> logged;  // must all appear
    } cases[] = {
        {"no P0", "V = 1\n", true, 1,
         {"Rete DuzuDov versione 3.10 - 01/12/1997 per Vud2 e Tolvo\n", "Inizializzazione rete... \n",
          "Accesso file di stato... \n", "Apertura porta seriale... \n", "DuzuDov inizializzata...\n"}},
        {"program files missing", "V = 1\nP0 = 1-3:nope.src\n", true, -2,
         {"nope.ob3 :questo file non esiste!\n", "nope.obj :questo file non esiste!\n"}},
        {"no ':' in P0", "V = 1\nP0 = 1-3\n", true, -2, {" :questo file non esiste!\n"}},
        {"no COM", "V = 1\n", false, -3, {"Apertura porta seriale... \n"}},
        {"COM refused", "V = 1\nCOM = 1,9700,N,8,1\n", false, -3, {}},
        {"port missing", "V = 1\nCOM = 1,9600,N,8,1\nCOM1 = /nonexistent/tty\n", false, -4, {}},
        {"second port", "V = 1\nCOM = 2,9600,N,8,1\nCOM2 = ", false, 2, {}},
    };
    for (auto& c : cases) {
        h.NewPty();
        h.ClearLog();
        // The last case's text stops at "COM2 = " because the device path exists only once NewPty
        // has run; its expected result of 2 picks it out here.
        h.WriteConfig(c.rc == 2 ? c.config + h.pty->slave_path() + "\n" : c.config, c.with_port);
        EXPECT_EQ(h.Open(), c.rc) << c.what;
        for (const std::string& l : c.logged) EXPECT_TRUE(Contains(h.Log(), l)) << c.what << ": " << l;
    }
    // The preload name is reported before the object name.
    h.ClearLog();
    h.NewPty();
    h.WriteConfig("V = 1\nP0 = 1:nope.src\n");
    h.Open();
    std::vector<std::string> log = h.Log();
    auto ob3 = std::find(log.begin(), log.end(), "nope.ob3 :questo file non esiste!\n");
    auto obj = std::find(log.begin(), log.end(), "nope.obj :questo file non esiste!\n");
    EXPECT_LT(ob3, obj);

    close_ser();
    h.ClearLog();
    std::remove("config.neb");
    // Mixed case on purpose: the name is turned to lower case in the caller's own array, and the
    // log line shows it in that form.
    char name[] = "Config.Neb";
    EXPECT_EQ(OpenZARN(name), -5);
    EXPECT_STREQ(name, "config.neb");
    EXPECT_EQ(h.Log(), std::vector<std::string>{"Manca il file di configurazione:  config.neb\n"});
}

// "V = 2" gives ZarnVerbose 2 and switches Verboso on. The time-out is 40 seconds unless an ONLINE
// line sets it, as the second opening does with 12.
TEST_F(SessionTest, SettingsReadAtOpen) {
    h.WriteConfig("V = 2\nCF = tolvoc\nRP = 1\nSTX = 1\n");
    ASSERT_EQ(h.Open(), 1);
    EXPECT_EQ(ZarnVerbose, 2);
    EXPECT_EQ(ConfigRec.Verboso, 1);
    EXPECT_STREQ(ConfigRec.NomeCompilatore.data(), "tolvoc");
    EXPECT_EQ(ConfigRec.NumeroSecondiTimeout, 40);
    EXPECT_EQ(ConfigRec.Ripeto, 1);
    EXPECT_EQ(ConfigRec.Seriale, 1);
    EXPECT_STREQ(ConfigRec.ParamSeriale.data(), "9600,N,8,1");

    h.NewPty();
    h.ClearLog();
    // The second configuration has no V line, so the level is set by hand to make the opening a
    // quiet one.
    ZarnVerbose = 0;
    h.WriteConfig("ONLINE = 12\n");
    ASSERT_EQ(h.Open(), 1);
    EXPECT_EQ(ConfigRec.Verboso, 0);
    EXPECT_EQ(ConfigRec.NumeroSecondiTimeout, 12);
    EXPECT_EQ(ConfigRec.Ripeto, 0);
    // Quiet but for the line that names the opened device.
    ASSERT_EQ(h.Log().size(), 1u);
    EXPECT_EQ(h.Log()[0].rfind("Porta seriale ", 0), 0u) << h.Log()[0];
}

// Without a COM line the opening ends with -3, but only after the groups have been set up, so
// their records can be checked with no serial line. The names are stored in lower case: "PROG.SRC"
// becomes prog.obj and prog.ob3.
TEST_F(SessionTest, GroupSetUpWritesEveryTerminalOfItsRange) {
    // One of the two files is enough for a group to be accepted. With neither, the opening would
    // stop at -2.
    WriteFileBytes(h.dir.file("other.ob3"), "preload");
    h.WriteConfig("P0 = 1-3:PROG.SRC\nP1 = 5-6:other\n", false);
    ASSERT_EQ(h.Open(), -3);
    for (int n : {1, 2, 3}) {
        TipoFileStatusRec r = Record(h.StatusRecord(n));
        EXPECT_STREQ(r.FileObj.data(), "prog.obj") << n;
        EXPECT_STREQ(r.FileOb3.data(), "prog.ob3") << n;
        EXPECT_EQ(GROUPVUD[n], 0);
    }
    for (int n : {5, 6}) {
        EXPECT_STREQ(Record(h.StatusRecord(n)).FileObj.data(), "other.obj") << n;
        EXPECT_EQ(GROUPVUD[n], 1);
    }
    // The names are the proof here: an untouched terminal has group number 0, the same as a member
    // of P0.
    for (int n : {0, 4, 7, 79}) EXPECT_STREQ(Record(h.StatusRecord(n)).FileObj.data(), "") << n;
    EXPECT_EQ(LASTFUNPACK[0], 3);
    EXPECT_EQ(LASTFILEPACK[0], 2);
    EXPECT_EQ(LASTFUNPACK[1], 0);  // other.obj is missing: its group keeps no sections
}

// Numbers beyond 0 to 79 are cut to the limits with a log line: "70-200" sets up 70 to 79, while
// "90-95" has no terminal left in it. "5:prog.src" reads as 5 to 1 and "1:prog-b.src" as 1 to 0;
// such empty ranges set up nothing and log nothing.
TEST_F(SessionTest, GroupRangesOutsideTheTerminalsAreClampedOrIgnored) {
    struct {
        const char* p0;
        int lo, hi;  // terminals set up; lo > hi for none
        bool logged;
    } cases[] = {
        {"70-200:prog.src", 70, 79, true},
        {"-3:prog.src", 0, 3, true},
        {"90-95:prog.src", 1, 0, true},
        {"5:prog.src", 1, 0, false},
        {"1:prog-b.src", 1, 0, false},  // the '-' of the name is taken as the range's
    };
    // The file exists, so the last case leaves the terminals alone because of its range and not
    // for want of a program.
    WriteObjectFile(h.dir.file("prog-b.obj"), Program());
    for (auto& c : cases) {
        // Records survive a reopening, so without this the names set by one case would still be
        // there in the next.
        std::remove("zarnsts.tmp");
        FileStatusRec = TipoFileStatusRec{};  // a new file copies the working record
        h.ClearLog();
        h.WriteConfig(std::string("V = 1\nP0 = ") + c.p0 + "\n", false);
        ASSERT_EQ(h.Open(), -3) << c.p0;
        for (int n = 0; n < 80; ++n)
            EXPECT_EQ(Record(h.StatusRecord(n)).FileObj[0] != 0, n >= c.lo && n <= c.hi) << c.p0 << " #" << n;
        std::vector<std::string> log = h.Log();
        bool clamped = std::any_of(log.begin(), log.end(),
                                   [](const std::string& l) { return l.find("fuori dai limiti") != std::string::npos; });
        EXPECT_EQ(clamped, c.logged) << c.p0;
    }
}

// The groups have to begin with P0. A P1 on its own is passed over, although its program file is
// there.
TEST_F(SessionTest, OnlyP1ConfiguresNoGroup) {
    h.WriteConfig("P1 = 1-3:prog.src\n", false);
    ASSERT_EQ(h.Open(), -3);
    for (int n = 0; n < 80; ++n) EXPECT_STREQ(Record(h.StatusRecord(n)).FileObj.data(), "");
    EXPECT_EQ(LASTFUNPACK[1], 0);
}

TEST_F(SessionTest, ReopeningKeepsRecordsButTheProgramNames) {
    OpenDefault();
    // The fields get values that a fresh record does not have, so a reopening that reset any of
    // them would be noticed.
    TipoFileStatusRec r = Record(h.StatusRecord(2));
    std::snprintf(r.Funzione.data(), r.Funzione.size(), "W.");
    std::snprintf(r.File.data(), r.File.size(), "clienti.d02");
    r.LenRec = 40;
    r.NextRecAgg = 17;
    r.stato = 0x44;
    r.ProVUD = 9;
    std::snprintf(r.bakt.data(), r.bakt.size(), "last reply");
    PutRecord(2, r);
    h.NewPty();

    WriteObjectFile(h.dir.file("next.obj"), Program());
    h.WriteConfig("V = 1\nP0 = 0-9:next.src\n");
    ASSERT_EQ(h.Open(), 1);
    TipoFileStatusRec after = Record(h.StatusRecord(2));
    std::snprintf(r.FileObj.data(), r.FileObj.size(), "next.obj");
    std::snprintf(r.FileOb3.data(), r.FileOb3.size(), "next.ob3");
    // Comparing the encoded bytes covers the whole stored record at once. Just the two program
    // names may differ from what was put there.
    std::string want(StatusRecSize, '\0'), got(StatusRecSize, '\0');
    EncodeStatusRec(r, reinterpret_cast<unsigned char*>(want.data()));
    EncodeStatusRec(after, reinterpret_cast<unsigned char*>(got.data()));
    EXPECT_EQ(got, want);
}

// A message that is not a request is handed to the PC side and gets no reply. It also ends the
// terminal's firmware series: ProVUD goes to 0xFFFF and FirmFunz and PCFnome are emptied, while
// Funzione and the program names stay.
TEST_F(SessionTest, InteractiveMessageGoesToThePcSideAndEndsTheFirmwareSeries) {
    OpenDefault();
    TipoFileStatusRec r = Record(h.StatusRecord(7));
    r.ProVUD = 4;
    std::snprintf(r.FirmFunz.data(), r.FirmFunz.size(), "C.4\x01");
    std::snprintf(r.PCFnome.data(), r.PCFnome.size(), "clienti.dxx");
    std::snprintf(r.Funzione.data(), r.Funzione.size(), "X.");
    PutRecord(7, r);

    h.Send("7HELLO\x01X\r");
    ASSERT_EQ(h.rx.size(), 1u);
    EXPECT_EQ(h.rx[0].nt, 7);
    EXPECT_EQ(h.rx[0].param[0], "HELLO");
    EXPECT_EQ(h.rx[0].param[1], "X");
    for (int i = 2; i < 16; ++i) EXPECT_EQ(h.rx[0].param[i], "");
    EXPECT_EQ(h.rx[0].is_param_not_empty, 255);
    EXPECT_EQ(h.Line(), "");
    EXPECT_TRUE(Contains(h.Log(), "RX: [07]HELLO<01>X<13>"));

    TipoFileStatusRec after = Record(h.StatusRecord(7));
    EXPECT_EQ(after.ProVUD, 0xFFFF);
    EXPECT_STREQ(after.FirmFunz.data(), "");
    EXPECT_STREQ(after.PCFnome.data(), "");
    EXPECT_STREQ(after.Funzione.data(), "X.");
    EXPECT_STREQ(after.FileObj.data(), "prog.obj");
}

// The controller's byte '/' is one below '0', which makes it terminal -1 and gives the "[-01]" of
// the log. Its text is looked up among the configuration lines: "ABC = 7" answers "/ABC" with
// "/7". A name that has no answer gets silence, not an error reply.
TEST_F(SessionTest, NetworkControllerQuestions) {
    OpenDefault();
    h.Send("/ABC\r");
    EXPECT_EQ(h.Line(), "/7\r");
    std::vector<std::string> log = h.Log();
    EXPECT_TRUE(Contains(log, "** Setup di NEB **\n"));
    EXPECT_TRUE(Contains(log, "TX: "));
    EXPECT_TRUE(Contains(log, "[-01]7<13>"));

    for (const char* silent : {"/Ripeto\r", "/XYZ\r", "/\r"}) {
        h.ClearLog();
        h.Send(silent);
        EXPECT_EQ(h.Line(), "") << silent;
        log = h.Log();
        EXPECT_FALSE(Contains(log, "** Setup di NEB **\n")) << silent;
        ASSERT_EQ(log.size(), 2u) << silent;  // the Rx line only: an empty text, then the message
        EXPECT_EQ(log[1].rfind("RX: [-01]", 0), 0u) << silent;
    }
    EXPECT_TRUE(h.rx.empty());
}

// The terminal number is the first byte, taken as a signed char, less '0' (48). So '.' gives 46 -
// 48 = -2, 0x80 gives -128 - 48 = -176, and 0xFF gives -1 - 48 = -49. The number is checked before
// the kind of message, so a firmware request from such a terminal is dropped as well.
TEST_F(SessionTest, BadTerminalNumbersAreLoggedAndIgnored) {
    OpenDefault();
    struct {
        std::string frame;
        std::string logged;
    } cases[] = {
        {".HELLO\r", "Numero di terminale errato: -02\n"},
        {"\x80HELLO\r", "Numero di terminale errato: -176\n"},
        {"\xFFX.1\r", "Numero di terminale errato: -49\n"},
        {"\x80" "B.0\x02\r", "Numero di terminale errato: -176\n"},
    };
    for (auto& c : cases) {
        h.ClearLog();
        h.Send(c.frame);
        EXPECT_EQ(h.Line(), "");
        EXPECT_TRUE(Contains(h.Log(), c.logged)) << c.logged;
    }
    EXPECT_TRUE(h.rx.empty());
}

TEST_F(SessionTest, ArchiveRequestAlwaysGetsItsReply) {
    OpenDefault("V = 3\n");
    // No archive "bc.dxx": the global load fails, its reply still goes out.
    h.Send("5X.1\x01" "abc\r");
    EXPECT_EQ(h.Line(), "5\x16\r");
    EXPECT_TRUE(Contains(h.Log(), "Errore nella funzione:  X.1\n"));
    EXPECT_TRUE(h.rx.empty());

    // A field past 255 characters: refused, with the failed reply.
    h.ClearLog();
    // 300 characters exceed the 255 a field can hold. The terminal is waiting for an answer to an
    // archive request, so the refusal still has to send one.
    h.Send("5W.1\x01" + std::string(300, 'a') + "\r");
    EXPECT_EQ(h.Line(), "5\x16\r");
    std::vector<std::string> log = h.Log();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                            [](const std::string& l) { return l.find("rifiutato") != std::string::npos; }));
    // The same for a message for the PC side: refused, nothing forwarded or sent.
    h.Send("5" + std::string(260, 'm') + "\r");
    EXPECT_EQ(h.Line(), "");
    EXPECT_TRUE(h.rx.empty());
}

// The saved Funzione decides. While it is not "Z.", a preload request counts as a new start and
// the terminal's image files are deleted. The first request leaves "Z." in the record, so the
// later "Z.50" is a continuation and must not delete images already made.
TEST_F(SessionTest, PreloadStartsFreshOnlyWhenNoPreloadIsInProgress) {
    OpenDefault();
    WriteFileBytes(h.dir.file("prog.ob3"), std::string(100, 'p'));
    WriteFileBytes(h.dir.file("clienti.i04"), "image");
    h.Send("4Z.1\r");
    std::string reply = h.Line();
    ASSERT_GE(reply.size(), 2u);
    EXPECT_EQ(reply[0], '4');
    EXPECT_FALSE(PathExists(h.dir.file("clienti.i04")));
    EXPECT_TRUE(Contains(h.Log(), "Errore nella funzione:  Z.1\n"));
    EXPECT_STREQ(Record(h.StatusRecord(4)).Funzione.data(), "Z.");

    // A continuation of the preload in progress keeps the images.
    h.ClearLog();
    WriteFileBytes(h.dir.file("clienti.i04"), "image");
    h.Send("4Z.50\r");
    EXPECT_EQ(h.Line()[0], '4');
    EXPECT_TRUE(PathExists(h.dir.file("clienti.i04")));
    EXPECT_FALSE(Contains(h.Log(), "Errore nella funzione:  Z.50\n"));
}

// The record keeps the last firmware request as its head (FirmFunz) and number (ProVUD), with the
// reply in bakt. The same request again gets bakt, with no look at the program file. Changing
// prog.obj between requests shows the source of each reply: an f comes from the record, a g from
// the new file.
TEST_F(SessionTest, RepeatedFirmwareRequestGetsTheSavedReply) {
    OpenDefault();
    h.Send("3B.0\x02\r");
    EXPECT_EQ(h.Line(), "3f0\r");
    TipoFileStatusRec r = Record(h.StatusRecord(3));
    EXPECT_EQ(r.ProVUD, 0);
    EXPECT_STREQ(r.FirmFunz.data(), "B.0\x02");
    EXPECT_STREQ(r.bakt.data(), "f0");

    // The program changes on disk: a repeat is answered from the record, the
    // next request from the file.
    ObjectFileSpec changed = Program();
    changed.functions = {"g0", "g1", "g2"};
    WriteObjectFile(h.dir.file("prog.obj"), changed);
    h.Send("3B.0\x02\r");
    EXPECT_EQ(h.Line(), "3f0\r");
    h.Send("3B.1\x02\r");
    EXPECT_EQ(h.Line(), "3g1\r");
    // Same number, other head: not a repeat.
    h.Send("3B.1\x04\r");
    EXPECT_EQ(h.Line(), "3fp1\r");
    r = Record(h.StatusRecord(3));
    EXPECT_EQ(r.ProVUD, 1);
    EXPECT_STREQ(r.FirmFunz.data(), "B.1\x04");
    EXPECT_STREQ(r.bakt.data(), "fp1");
    // Out of sequence: served afresh.
    h.Send("3B.2\x02\r");
    EXPECT_EQ(h.Line(), "3g2\r");
    // "B.0" was answered before, but the last request saved is "B.2", so this is no repeat and the
    // reply is g0 from the file.
    h.Send("3B.0\x02\r");
    EXPECT_EQ(h.Line(), "3g0\r");
    EXPECT_TRUE(h.rx.empty());
}

// The real line, with a terminal that repeats its request while the reply is
// being written: either quick enough to read the reply and repeat (it lost
// the reply) before the driver's write has returned, or, with hold_ms, while
// the write is held up that long (the driver stopped between its note of the
// input and the write) and the terminal, waiting, repeated.
class RepeatWithinTheWriteLine : public platform::CommLine {
public:
    RepeatWithinTheWriteLine(Pty& pty, platform::ManualClock& clock) : pty_(pty), clock_(clock) {}
    int Open(const char* path) override { return real_.Open(path); }
    int Apply(int h, const platform::DCB& dcb, int* err) override { return real_.Apply(h, dcb, err); }
    int Read(int h, void* buf, int n) override { return real_.Read(h, buf, n); }
    // The order of repeat and real write is the point. With hold_ms set, the clock moves on and
    // the repeat is waiting before the reply goes out; without it, the repeat follows a write that
    // has put something on the line. Repeat empties the text, so one call cannot send it twice,
    // and the reply to the repeat does not set off another.
    int Write(int h, const void* buf, int n) override {
        if (!repeat.empty() && hold_ms > 0) {
            clock_.Pass(hold_ms);
            Repeat(h);
        }
        int wrote = real_.Write(h, buf, n);
        if (!repeat.empty() && wrote > 0) Repeat(h);
        return wrote;
    }
    bool WaitWritable(int h, int ms) override { return real_.WaitWritable(h, ms); }
    unsigned TakeErrors(int h) override { return real_.TakeErrors(h); }
    int InQueue(int h) override { return real_.InQueue(h); }
    platform::DeviceIdentity Identify(int h) override { return real_.Identify(h); }
    void FlushInput(int h) override { real_.FlushInput(h); }
    void FlushOutput(int h) override { real_.FlushOutput(h); }
    int PollFd(int h) override { return real_.PollFd(h); }
    void Close(int h) override { real_.Close(h); }
    std::string repeat;  // sent on the line with the next reply
    int64_t hold_ms = 0;

private:
    void Repeat(int h) {
        pty_.Write(repeat);
        repeat.clear();
        // Until the kernel holds it for the driver's side to read.
        pollfd p{real_.PollFd(h), POLLIN, 0};
        poll(&p, 1, 5000);
    }
    platform::CommLine& real_ = platform::TermiosCommLine();
    Pty& pty_;
    platform::ManualClock& clock_;
};

// A repeat that was waiting before the reply went out is answered by that reply and dropped. One
// sent after the reply means the terminal may have lost it, so it is answered again. The manual
// clock makes the ten-second hold pass at once.
TEST_F(SessionTest, RepeatDuringTheReplysWriteIsAnsweredAgainUnlessTheWriteWasHeldUp) {
    const struct {
        const char* what;
        int64_t hold_ms;
        std::string line;  // what the terminal gets for its request and its repeat
        bool dropped;
    } cases[] = {
        {"repeat right after the write returned", 0, "3f0\r3f0\r", false},
        {"repeat while the write was held up 10 s", 10000, "3f0\r", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::ManualClock clock;
        platform::SetLoopClock(&clock);
        RepeatWithinTheWriteLine line(*h.pty, clock);
        platform::SetCommLine(&line);
        ZarnVerbose = 3;
        OpenDefault();
        line.hold_ms = c.hold_ms;
        line.repeat = "3B.0\x02\r";
        // The harness counts a dropped repeat as a frame too, so both cases wait for two.
        const int both = h.frames + 2;
        h.Send("3B.0\x02\r", 2);
        // A wait begun before the held-up write saw the clock pass its end.
        platform::WaitUntil([&] { return h.frames >= both; }, 2000);
        // LineUntil reads up to the expected text and Line collects whatever follows, so a reply
        // too many makes the comparison fail.
        EXPECT_EQ(h.LineUntil(c.line) + h.Line(), c.line);
        const std::vector<std::string> log = h.Log();
        EXPECT_EQ(std::any_of(log.begin(), log.end(),
                              [](const std::string& l) { return l.find("ripetizione gia' servita: scartata") != l.npos; }),
                  c.dropped);
        // The port is closed while the substitute line is still installed. Line and clock are then
        // withdrawn before the local objects they point to are destroyed, and the terminal states
        // are reset so that the next case knows nothing of this one's request.
        close_ser();
        platform::SetCommLine(nullptr);
        platform::SetLoopClock(nullptr);
        h.NewPty();
        zarn::terminal::ResetTerminalStates();
    }
}

TEST_F(SessionTest, DamagedSavedReplyIsAnsweredAsAFailedRequest) {
    OpenDefault();
    h.Send("3B.0\x02\r");
    ASSERT_EQ(h.Line(), "3f0\r");
    // The saved reply damaged on disk by each byte that breaks a frame; the
    // repeated request brings it back.
    for (char bad : {'\x0d', '\x15', '\x1e'}) {
        TipoFileStatusRec r = Record(h.StatusRecord(3));
        // Head and number stay as they were, so the same request still counts as a repeat and the
        // damaged text is what would be sent. A \x0d inside it, for instance, would end the reply
        // after "3f".
        std::snprintf(r.bakt.data(), r.bakt.size(), "f%c0", bad);
        PutRecord(3, r);
        h.ClearLog();
        h.Send("3B.0\x02\r");
        EXPECT_EQ(h.Line(), "3\x16\r") << int(bad);
        char log[100];
        std::snprintf(log, sizeof log,
                      "TX: [03] testo con il byte %02X non trasmissibile: inviata la risposta di richiesta fallita",
                      unsigned(bad));
        EXPECT_TRUE(Contains(h.Log(), log)) << int(bad);
    }
    // Texts that are not a terminal's reply are not sent at all.
    h.ClearLog();
    // Split because 'B' is a hex digit and would be read as part of the escape.
    TxZARN_CMD(4, "A\x1e" "B");
    TxZARN(-1, "AT\x15");
    EXPECT_EQ(h.Line(100), "");
    EXPECT_TRUE(Contains(h.Log(), "TX: /CMD[04] testo con il byte 1E non trasmissibile: non inviato"));
    EXPECT_TRUE(Contains(h.Log(), "TX: [-01] testo con il byte 15 non trasmissibile: non inviato"));
    // Nor does the transmit routine itself frame such a text.
    h.ClearLog();
    puts_ser("x\ry");
    EXPECT_EQ(h.Line(100), "");
    EXPECT_TRUE(Contains(h.Log(), "Messaggio con il byte 0D non trasmissibile: non inviato"));
}

// "B.00001\x02" has eight bytes and the record keeps seven, so the closing \x02 is lost. The
// repeat must still be recognised from those seven: after the program has changed, the reply is
// the saved f1 and not g1.
TEST_F(SessionTest, LongFirmwareHeadIsKeptByItsFirstSevenBytes) {
    OpenDefault();
    h.Send("3B.00001\x02\r");
    EXPECT_EQ(h.Line(), "3f1\r");
    EXPECT_STREQ(Record(h.StatusRecord(3)).FirmFunz.data(), "B.00001");
    ObjectFileSpec changed = Program();
    changed.functions = {"g0", "g1", "g2"};
    WriteObjectFile(h.dir.file("prog.obj"), changed);
    h.Send("3B.00001\x02\r");
    EXPECT_EQ(h.Line(), "3f1\r");
}

TEST_F(SessionTest, RepliesTakeTheFramingOfTheQuestion) {
    OpenDefault();
    // "/ABC" framed: check = '/' ^ 'A' ^ 'B' ^ 'C'.
    char c = char('/' ^ 'A' ^ 'B' ^ 'C');
    // The configuration says "STX = 0", yet the reply is framed because the question was. The
    // check byte is the XOR of the text before the \r: '/' ^ '7' is 0x2F ^ 0x37 = 0x18 for the
    // reply.
    h.Send(std::string("\x1E/ABC\r") + c + "\x1F");
    char c7 = char('/' ^ '7');
    EXPECT_EQ(h.Line(), std::string("\x1E/7\r") + c7 + "\x1F");
}

// The first byte on the wire is the terminal number plus '0': 12 + 48 = 60 is '<', and -1 gives
// '/'. An empty text still sends the terminal byte and the \r. The text sent is logged from
// verbosity 4, so at 3 the log has to stay empty.
TEST_F(SessionTest, TransmitRoutines) {
    OpenDefault();
    struct {
        int n;
        const char* text;
        bool cmd;
        std::string wire;
        std::string log;
    } cases[] = {
        {12, "OK", false, "<OK\r", "TX: [12]OK<13>"},
        {-1, "ATH1", false, "/ATH1\r", "TX: [-01]ATH1<13>"},
        {3, "RESET", true, "/CMD3RESET\r", "TX: /CMD[03]RESET<13>"},
        {0, "", false, "0\r", "TX: [00]<13>"},
    };
    for (auto& c : cases) {
        for (int verbosity : {3, 4}) {
            ZarnVerbose = verbosity;
            h.ClearLog();
            if (c.cmd)
                TxZARN_CMD(c.n, c.text);
            else
                TxZARN(c.n, c.text);
            EXPECT_EQ(h.Line(100), c.wire) << c.text;
            if (verbosity == 4)
                EXPECT_EQ(h.Log(), std::vector<std::string>{c.log}) << c.text;
            else
                EXPECT_TRUE(h.Log().empty()) << c.text;
        }
    }
    // A text handed over in Stampa itself goes out whole.
    std::snprintf(Stampa.data(), Stampa.size(), "from stampa");
    TxZARN(1, Stampa.data());
    EXPECT_EQ(h.Line(100), "1from stampa\r");
}

// With the status file out of reach, the working record still holds terminal 3's data. Each kind
// of message must manage without it: the archive and firmware requests get their failure replies,
// and the message for the PC side, which needs nothing from the record, is still delivered.
TEST_F(SessionTest, UnreadableStatusFileServesNoRequestWithAnotherTerminalsRecord) {
    OpenDefault();
    h.Send("3B.0\x02\r");
    ASSERT_EQ(h.Line(), "3f0\r");  // the working record now holds terminal 3's
    std::remove("zarnsts.tmp");
    // A directory that holds a file: it cannot be replaced, nor opened.
    ASSERT_EQ(mkdir("zarnsts.tmp", 0755), 0);
    WriteFileBytes("zarnsts.tmp/kept", "x");
    h.ClearLog();

    h.Send("5X.1\x01" "abc\r");
    EXPECT_EQ(h.Line(), "5\x16\r");
    // The same request that terminal 3 made. Taken for a repeat against the record left in memory,
    // it would bring terminal 4 the reply "f0".
    h.Send("4B.0\x02\r");
    EXPECT_EQ(h.Line(), "4\r");  // the failure reply, not silence
    h.Send("7HI\r");
    ASSERT_EQ(h.rx.size(), 1u);
    EXPECT_EQ(h.rx[0].param[0], "HI");
    std::vector<std::string> log = h.Log();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                            [](const std::string& l) { return l.find("apertura fallita") != std::string::npos; }));
}

// The text offered is the terminal's character followed by the sixteen parameters, each with a
// \x01 before it, the empty ones included. That makes 16 separators: two in the literal and 14
// from the loop. The controller's question and the firmware request are answered on the line and
// leave no text for the PC side.
TEST_F(SessionTest, CommandTwoOffersTheMessageWithItsSixteenParameters) {
    OpenDefault();
    h.shell_command2 = true;
    h.Send("7HELLO\x01X\r");
    h.Send("/ABC\r");
    h.Send("3B.0\x02\r");
    std::string want = "7\x01HELLO\x01X";
    for (int i = 2; i < 16; ++i) want += '\x01';
    ASSERT_EQ(h.vud_texts, std::vector<std::string>{want});
    EXPECT_TRUE(Contains(h.Log(), "RX: [07]HELLO<01>X<13>"));
}
