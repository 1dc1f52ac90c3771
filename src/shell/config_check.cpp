#include "shell/config_check.h"

#include "config/config_reader.h"
#include "status/status_file.h"
#include "link/serial_driver.h"
#include "session/session.h"
#include "shell/shell.h"
#include "terminal/object_file.h"
#include "util/files.h"
#include "util/strings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

using namespace zarn::util;
using namespace zarn::config;
using namespace zarn::status;
using namespace zarn::link;
using namespace zarn::terminal;
using namespace zarn::session;

namespace {

struct Report {
    explicit Report(FILE* f) : out(f) {}
    FILE* out;
    int problems = 0;
    std::vector<std::string> lines;  // problems and notes, after the keys

    void Problem(const std::string& text) {
        ++problems;
        lines.push_back("problem: " + text);
    }
    void Note(const std::string& text) { lines.push_back("note: " + text); }
};

std::string Value(const char* key) {
    std::array<char, 151> value{};
    GestSetupNeb(key, value);
    return value.data();
}

std::string KeyIs(const char* key, const std::string& value) { return std::string(key) + " = " + value; }

// Prints the key with its value, or the default the driver takes.
std::string ShowKey(Report& r, const char* key, const char* absent) {
    std::string v = Value(key);
    if (v.empty())
        std::fprintf(r.out, "%-10s (absent: %s)\n", key, absent);
    else
        std::fprintf(r.out, "%-10s = %s\n", key, v.c_str());
    return v;
}

void CheckLength(Report& r, const char* key, const std::string& v, size_t max) {
    if (v.size() > max)
        r.Problem(KeyIs(key, v) + ": " + std::to_string(v.size()) + " characters, at most " +
                  std::to_string(max));
}

void CheckRange(Report& r, const char* key, const std::string& v, int lo, int hi, const std::string& effect) {
    if (v.empty()) return;
    int n = ConfigNumber(v.c_str());
    if (n < lo || n > hi) r.Note(KeyIs(key, v) + ": outside " + std::to_string(lo) + "-" + std::to_string(hi) + ", " + effect);
}

bool FileThere(const char* name) {
    char copy[256];
    std::snprintf(copy, sizeof copy, "%s", name);
    return FileExist(copy) != 0;
}

void CheckGroup(Report& r, int g, const std::string& v) {
    char key[3] = {'P', char('0' + g), 0};
    int first = 0, last = 0;
    char obj[sizeof TipoFileStatusRec::FileObj], ob3[sizeof TipoFileStatusRec::FileOb3];
    if (ParseProgramGroup(v.c_str(), &first, &last, obj, ob3, sizeof obj) != 0) {
        r.Problem(KeyIs(key, v) + ": program file name longer than " + std::to_string(sizeof obj - 5) +
                  " characters");
        return;
    }
    ToLower(obj);  // as the start-up stores and looks them up
    ToLower(ob3);
    if (!obj[0]) {
        r.Problem(KeyIs(key, v) + ": no ':' before the program file name (first[-last]:programfile)");
        return;
    }
    bool has_obj = FileThere(obj), has_ob3 = FileThere(ob3);
    if (!has_obj && !has_ob3)
        r.Problem(KeyIs(key, v) + ": neither " + ob3 + " nor " + obj + " exists");
    else if (!has_obj)
        r.Note(KeyIs(key, v) + ": " + obj + " is missing (only the preload file " + ob3 + " is there)");
    else if (!has_ob3)
        r.Note(KeyIs(key, v) + ": " + ob3 + " is missing (only the object file " + obj + " is there)");
    if (first > last)
        r.Note(KeyIs(key, v) + ": empty terminal range " + std::to_string(first) + "-" + std::to_string(last));
    else if (first < 0 || last > MaxTerminals - 1)
        r.Note(KeyIs(key, v) + ": terminals " + std::to_string(first) + "-" + std::to_string(last) +
               " reach outside 0-" + std::to_string(MaxTerminals - 1) + ", cut to them");
}

void CheckDevice(Report& r, int com) {
    char key[8];
    std::snprintf(key, sizeof key, "COM%d", com);
    char path[151];
    bool by_default = SerialDevicePath(com, path, sizeof path);
    std::string named = by_default ? std::string(key) + " (absent) gives " + path : KeyIs(key, path);
    struct stat st {};
    if (stat(path, &st) != 0) {
        r.Problem(named + ": " + std::strerror(errno));
    } else if (!S_ISCHR(st.st_mode)) {
        r.Problem(named + ": not a terminal device");
    } else if (access(path, R_OK | W_OK) != 0) {
        r.Problem(named + ": cannot be opened for reading and writing: " + std::strerror(errno));
    }
}

}  // namespace

int CheckConfiguration(FILE* out) {
    Report r(out);
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) std::snprintf(cwd, sizeof cwd, ".");
    std::fprintf(out, "configuration: %s/config.neb\n", cwd);
    if (!FileThere("config.neb")) {
        std::fprintf(out, "problem: config.neb: no such file (the start-up stops without it)\n");
        std::fprintf(out, "result: 1 problem, the driver cannot start\n");
        return 1;
    }

    ShowKey(r, "VISIBILE", "0");
    ShowKey(r, "PRIMOPIANO", "0");
    std::string timeout = ShowKey(r, "TIMEOUTDDE", "5");
    CheckRange(r, "TIMEOUTDDE", timeout, 0, 65, "taken as " + std::to_string(DrvTimeoutFromSeconds(ConfigNumber(timeout.c_str()))) + " ms");
    std::string user = ShowKey(r, "ZARNUSER", "zarnuser");
    CheckLength(r, "ZARNUSER", user, szServiceReceive.size() - 1);
    std::string debugger = ShowKey(r, "DEBUGGER", "vud3d");
    CheckLength(r, "DEBUGGER", debugger, szServiceDebug.size() - 1);
    std::string v = ShowKey(r, "V", "0");
    CheckRange(r, "V", v, 0, 5, "the verbosity keys know 0 to 5");
    ShowKey(r, "CF", "empty");
    ShowKey(r, "ONLINE", "40");
    ShowKey(r, "RP", "0");
    ShowKey(r, "STX", "0");

    std::string p0 = ShowKey(r, "P0", "no program groups");
    std::string p1 = ShowKey(r, "P1", "no second group");
    if (!p0.empty()) {
        CheckGroup(r, 0, p0);
        if (!p1.empty()) CheckGroup(r, 1, p1);
    } else if (!p1.empty()) {
        r.Note(KeyIs("P1", p1) + ": ignored without P0");
    }

    std::string com = ShowKey(r, "COM", "none: the start-up stops");
    ShowKey(r, "COM1", "/dev/ttyS0");
    ShowKey(r, "COM2", "/dev/ttyS1");
    if (com.empty()) {
        r.Problem("COM: absent (port,baud,parity,databits,stopbits, for example 1,9600,E,7,1)");
    } else if (const char* fault = SerialSetupFault(com.c_str())) {
        r.Problem(KeyIs("COM", com) + ": " + fault);
    } else {
        CheckDevice(r, ConfigNumber(com.c_str()));
    }

    for (const std::string& line : r.lines) std::fprintf(out, "%s\n", line.c_str());
    if (r.problems == 0)
        std::fprintf(out, "result: no problems, the driver can start\n");
    else
        std::fprintf(out, "result: %d problem%s, the driver cannot start\n", r.problems, r.problems == 1 ? "" : "s");
    return r.problems == 0 ? 0 : 1;
}
