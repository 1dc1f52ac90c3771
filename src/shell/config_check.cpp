/*
 * Checks the configuration without starting the driver and prints what a start would make of it.
 * CheckConfiguration first makes sure config.neb can be read, then fetches the keys through the
 * config reader and hands some of the values to the length, range, group and device checks. Key
 * lines are printed at once, while findings collect in a Report and follow after the last key. A
 * finding is either a problem, which makes the result a failure, or a note, which does not. The
 * raw text is kept beside the reader's values because a value alone does not show which line it
 * came from.
 */
#include "shell/config_check.h"

#include "config/config_reader.h"
#include "status/status_file.h"
#include "link/serial_driver.h"
#include "session/session.h"
#include "shell/shell.h"
#include "terminal/object_file.h"
#include "util/files.h"
#include "util/strings.h"
#include "platform/serial/comm_remote_url.h"
#include "platform/serial/remote_probe.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace zarn::util;
using namespace zarn::config;
using namespace zarn::status;
using namespace zarn::link;
using namespace zarn::terminal;
using namespace zarn::session;

namespace zarn::shell {

namespace {

// State of one run, passed by reference to the checks. Notes enter lines without being counted, so
// problems can be smaller than lines.size(); the verdict rests on problems.
struct Report {
    explicit Report(FILE* f) : out(f) {}
    FILE* out;
    bool connect = false;  // remote lines: try their servers
    std::string text;      // config.neb as read
    int problems = 0;
    std::vector<std::string> lines;  // problems and notes, after the keys

    void Problem(const std::string& text) {
        ++problems;
        lines.push_back("problem: " + text);
    }
    void Note(const std::string& text) { lines.push_back("note: " + text); }
};

// line_name selects GestSetupNebLine, used here for the COM1 and COM2 device names. The buffer
// starts zeroed, so a key for which the reader stores nothing comes back empty, and callers take
// empty as absent.
std::string Value(const char* key, bool line_name) {
    std::array<char, 151> value{};
    if (line_name)
        GestSetupNebLine(key, value.data(), unsigned(value.size()));
    else
        GestSetupNeb(key, value);
    return value.data();
}

std::string KeyIs(const char* key, const std::string& value) { return std::string(key) + " = " + value; }

// '\n' is not in the set because ValueOnNextLine cuts the text there; '\r' is, so a CRLF line with
// nothing after its '=' still counts as blank to its end.
bool LineBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The key's first line holds nothing after its '=': the reader then goes on
// past the line's end, and the value is the next line's text.
bool ValueOnNextLine(const std::string& text, const char* key) {
    // In "V =\nCF = 3" the line of V ends after its '=' and the search from there finds "CF", so
    // the result is true. With only blanks up to the end of the text it is false.
    const size_t L = std::strlen(key);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        size_t p = at;
        while (p < end && LineBlank(text[p])) ++p;
        if (end - p >= L && strncasecmp(text.c_str() + p, key, L) == 0) {
            size_t q = p + L;
            while (q < end && LineBlank(text[q])) ++q;
            // Demanding '=' after the key keeps a prefix from matching: for COM, the line "COM1 =
            // x" has '1' here and is passed over.
            if (q < end && text[q] == '=') {
                ++q;
                while (q < end && LineBlank(text[q])) ++q;
                // The first line that assigns the key decides; a later duplicate is not looked at.
                return q == end && text.find_first_not_of(" \t\r\n\v\f", end) != std::string::npos;
            }
        }
        at = end + 1;
    }
    return false;
}

// Prints the key with its value, or the default the driver takes.
std::string ShowKey(Report& r, const char* key, const char* absent, bool line_name = false) {
    std::string v = Value(key, line_name);
    if (v.empty())
        std::fprintf(r.out, "%-10s (absent: %s)\n", key, absent);
    else
        std::fprintf(r.out, "%-10s = %s\n", key, v.c_str());
    if (!v.empty() && ValueOnNextLine(r.text, key))
        r.Note(std::string(key) + ": nothing after its '=', so the value is the next line's text \"" + v +
               "\" (write the value on the key's line, or remove the line)");
    return v;
}

// max excludes the terminator: callers pass the size of the destination array less one.
void CheckLength(Report& r, const char* key, const std::string& v, size_t max) {
    if (v.size() > max)
        r.Problem(KeyIs(key, v) + ": " + std::to_string(v.size()) + " characters, at most " +
                  std::to_string(max));
}

// Leaves a note, not a problem, so the result is unaffected; effect says what becomes of such a
// value. An empty value means the key is absent and its default applies.
void CheckRange(Report& r, const char* key, const std::string& v, int lo, int hi, const std::string& effect) {
    if (v.empty()) return;
    int n = ConfigNumber(v.c_str());
    if (n < lo || n > hi) r.Note(KeyIs(key, v) + ": outside " + std::to_string(lo) + "-" + std::to_string(hi) + ", " + effect);
}

bool FileThere(const char* name) {
    // FileExist gets a private copy, so the caller's const text cannot change; a name beyond 255
    // characters is cut.
    char copy[256];
    std::snprintf(copy, sizeof copy, "%s", name);
    return FileExist(copy) != 0;
}

void CheckGroup(Report& r, int g, const std::string& v) {
    // Room for one digit only, so g must stay within 0 to 9.
    char key[3] = {'P', char('0' + g), 0};
    int first = 0, last = 0;
    char obj[sizeof TipoFileStatusRec::FileObj], ob3[sizeof TipoFileStatusRec::FileOb3];
    // The one size passed bounds both names, so ob3 must not be smaller than obj.
    if (ParseProgramGroup(v.c_str(), &first, &last, obj, ob3, sizeof obj) != 0) {
        // The 5 covers a four-character extension such as ".OBJ" and the terminator.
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
    // One of the two files is enough to avoid a problem; the absence of the other is only noted.
    bool has_obj = FileThere(obj), has_ob3 = FileThere(ob3);
    if (!has_obj && !has_ob3)
        r.Problem(KeyIs(key, v) + ": neither " + ob3 + " nor " + obj + " exists");
    else if (!has_obj)
        r.Note(KeyIs(key, v) + ": " + obj + " is missing (only the preload file " + ob3 + " is there)");
    else if (!has_ob3)
        r.Note(KeyIs(key, v) + ": " + ob3 + " is missing (only the object file " + obj + " is there)");
    // The reversed range is tested first, because 5-3 would pass the bounds test below. With
    // MaxTerminals at 80, 70-90 is noted as reaching outside 0-79.
    if (first > last)
        r.Note(KeyIs(key, v) + ": empty terminal range " + std::to_string(first) + "-" + std::to_string(last));
    else if (first < 0 || last > MaxTerminals - 1)
        r.Note(KeyIs(key, v) + ": terminals " + std::to_string(first) + "-" + std::to_string(last) +
               " reach outside 0-" + std::to_string(MaxTerminals - 1) + ", cut to them");
}

// The kernel's class of a character device ("tty", "mem"...), from sysfs;
// empty when sysfs does not show the device.
std::string DeviceClass(dev_t rdev) {
    char link[64];
    // Device 4:64 (ttyS0) gives "/sys/dev/char/4:64/subsystem", a link that resolves to a path
    // ending in "/tty"; the part after the last slash is the class.
    std::snprintf(link, sizeof link, "/sys/dev/char/%u:%u/subsystem", major(rdev), minor(rdev));
    char resolved[PATH_MAX];
    if (!realpath(link, resolved)) return "";
    const char* slash = std::strrchr(resolved, '/');
    return slash ? slash + 1 : resolved;
}

constexpr int kProbeMs = 3000;  // per address of the host

// Unix98 pseudo-terminal slaves, which sysfs does not list.
bool PseudoTerminal(dev_t rdev) { return major(rdev) >= 136 && major(rdev) <= 143; }

// The order matters: the name's form comes first, then remote lines are settled and left, since
// stat below makes sense only for a local path.
void CheckDevice(Report& r, int com) {
    char key[8];
    std::snprintf(key, sizeof key, "COM%d", com);
    char path[151];
    bool by_default = SerialDevicePath(com, path, sizeof path);
    std::string named = by_default ? std::string(key) + " (absent) gives " + path : KeyIs(key, path);
    if (const char* fault = platform::LineNameFault(path)) {
        r.Problem(named + ": malformed line name: " + fault);
        return;
    }
    if (platform::IsRemotePath(path)) {
        if (!r.connect) {
            r.Note(named + ": a remote line, its name is well formed; the server is not contacted (--connect "
                           "tries it), so whether it answers is known only when the driver starts");
            return;
        }
        std::string why = platform::ProbeRemoteLine(path, kProbeMs);
        // An empty string from the probe means success; otherwise it holds the reason. Both
        // outcomes are notes, as an unreachable server does not stop the start.
        if (why.empty())
            r.Note(named + ": a remote line, its server accepted a connection (closed at once; the port's "
                           "settings are not tried)");
        else
            r.Note(named + ": a remote line, its server does not answer now: " + why +
                   " (the driver starts all the same and keeps trying)");
        return;
    }
    // The device is not opened: an open raises a serial port's modem lines.
    struct stat st {};
    if (stat(path, &st) != 0) {
        r.Problem(named + ": " + std::strerror(errno));
        return;
    }
    // st_rdev identifies a device only for device nodes, so the class is looked up for character
    // devices alone. An empty kind means unknown and must not be treated as a wrong class.
    std::string kind = S_ISCHR(st.st_mode) ? DeviceClass(st.st_rdev) : "";
    if (!S_ISCHR(st.st_mode)) {
        r.Problem(named + ": not a terminal device");
    } else if (!kind.empty() && kind != "tty") {
        r.Problem(named + ": not a terminal device (a " + kind + " device)");
    } else if (access(path, R_OK | W_OK) != 0) {
        // access tests the rights of the real user running the check, which may differ from the
        // user the driver runs under.
        r.Problem(named + ": cannot be opened for reading and writing: " + std::strerror(errno));
    } else if (kind.empty() && !PseudoTerminal(st.st_rdev)) {
        // Pseudo-terminals are recognised by major number, so the note is left for devices whose
        // kind stays unknown.
        r.Note(named + ": sysfs does not show whether this device is a terminal");
    }
}

// config.neb whole (the reader looks at its first 64 KiB); false with errno
// when it cannot be read.
bool ReadConfigText(std::string* text) {
    // O_NONBLOCK keeps the open from waiting if the name is a FIFO without a writer; O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    int fd = open("config.neb", O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text->size() < sizeof buf) text->append(buf, size_t(n));
    // close may overwrite errno, and the caller prints it, so it is saved across the call.
    int err = errno;
    close(fd);
    errno = err;
    // An empty file succeeds with n at 0, and a read error after some text still counts as
    // success; failure needs an error with nothing read.
    return n >= 0 || !text->empty();
}

}  // namespace

// The two early returns print their own result line, because no key can be shown without the file.
int CheckConfiguration(FILE* out, bool connect) {
    Report r(out);
    r.connect = connect;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) std::snprintf(cwd, sizeof cwd, ".");
    std::fprintf(out, "configuration: %s/config.neb\n", cwd);
    if (!FileThere("config.neb")) {
        std::fprintf(out, "problem: config.neb: no such file (the start-up stops without it)\n");
        std::fprintf(out, "result: 1 problem, the driver cannot start\n");
        return 1;
    }
    if (!ReadConfigText(&r.text)) {
        std::fprintf(out, "problem: config.neb: %s (the driver reads it as the user it runs as)\n", std::strerror(errno));
        std::fprintf(out, "result: 1 problem, the driver cannot start\n");
        return 1;
    }

    ShowKey(r, "VISIBILE", "0");
    ShowKey(r, "PRIMOPIANO", "0");
    std::string timeout = ShowKey(r, "TIMEOUTDDE", "5");
    // The effect text is built even when the key is absent; CheckRange then drops it.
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
    // P1 is checked only beside P0; alone it earns a note and its files are not looked up.
    if (!p0.empty()) {
        CheckGroup(r, 0, p0);
        if (!p1.empty()) CheckGroup(r, 1, p1);
    } else if (!p1.empty()) {
        r.Note(KeyIs("P1", p1) + ": ignored without P0");
    }

    std::string com = ShowKey(r, "COM", "none: the start-up stops");
    ShowKey(r, "COM1", "/dev/ttyS0", true);
    ShowKey(r, "COM2", "/dev/ttyS1", true);
    if (com.empty()) {
        r.Problem("COM: absent (port,baud,parity,databits,stopbits, for example 1,9600,E,7,1)");
    } else if (const char* fault = SerialSetupFault(com.c_str())) {
        r.Problem(KeyIs("COM", com) + ": " + fault);
    } else {
        // Reached only when SerialSetupFault found nothing wrong. The leading number selects the
        // port: "1,9600,E,7,1" checks COM1, and the other port's device is shown above but not
        // examined.
        CheckDevice(r, ConfigNumber(com.c_str()));
    }

    // Findings keep the order in which the checks made them.
    for (const std::string& line : r.lines) std::fprintf(out, "%s\n", line.c_str());
    if (r.problems == 0)
        std::fprintf(out, "result: no problems, the driver can start\n");
    else
        std::fprintf(out, "result: %d problem%s, the driver cannot start\n", r.problems, r.problems == 1 ? "" : "s");
    return r.problems == 0 ? 0 : 1;
}

}  // namespace zarn::shell
