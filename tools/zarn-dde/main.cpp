// zarn-dde: try the driver's DDE exchange from a shell, play the PC
// application or the debugger, or run one transaction from a script.
#include "platform/dde/dde.h"
#include "platform/loop/loop.h"
#include "zarn_dde_tool.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char kUsage[] =
    "Usage: zarn-dde [OPTIONS] COMMAND [ARGUMENTS]\n"
    "\n"
    "A peer of the zarndrv DDE exchange (Unix-domain sockets in the DDE namespace\n"
    "directory: $ZARN_DDE_DIR, else $XDG_RUNTIME_DIR/zarn-dde, else /tmp/zarn-dde-UID).\n"
    "\n"
    "Peer modes (they run until standard input ends, the watched server leaves, --count\n"
    "data have arrived, or SIGINT/SIGTERM; watch does not read standard input):\n"
    "  user                     play the PC application: register SERVICE (default zarnuser)\n"
    "                           with topic vud and item \"txfile\", watch \"rxfile\" of the server\n"
    "                           (default zarndrv), print every data that arrives; every line\n"
    "                           read on standard input becomes the new \"txfile\" data\n"
    "  debugger                 play the debugger the same way: SERVICE default vud3d, item\n"
    "                           \"debug\" on both sides\n"
    "  serve SERVICE [ITEM]     a plain server on TOPIC; each input line becomes the data of\n"
    "                           ITEM (default txfile); pokes and executes are printed\n"
    "  watch SERVICE TOPIC ITEM start an advise loop and print every data that arrives\n"
    "\n"
    "Single transactions (for scripts):\n"
    "  connect  SERVICE TOPIC        open and close a conversation\n"
    "  request  SERVICE TOPIC ITEM   print the item's data\n"
    "  poke     SERVICE TOPIC ITEM TEXT\n"
    "  execute  SERVICE TOPIC TEXT\n"
    "  advstart SERVICE TOPIC ITEM   start an advise loop (with acknowledgement), then leave\n"
    "  advstop  SERVICE TOPIC ITEM   stop an advise loop, then leave\n"
    "\n"
    "Options:\n"
    "  --service NAME     user/debugger: the own service name\n"
    "  --server NAME      user/debugger: the server to watch (default zarndrv)\n"
    "  --topic NAME       topic (default vud)\n"
    "  --connect-back SERVICE/ITEM\n"
    "                     serve: after each advise start on our item, connect to SERVICE\n"
    "                     (same topic) and watch ITEM, as the driver does\n"
    "  --timeout MS       time-out of each transaction (default 5000)\n"
    "  --format N         clipboard format of the transactions (default 1, text)\n"
    "  --wait MS          retry a connection this long while the service is missing\n"
    "  --count N          end after N data have arrived\n"
    "  --no-ack           answer advise data with NACK instead of the acknowledgement\n"
    "  --raw              data as they are: no <NN> forms in output or input\n"
    "  --quiet            do not print arriving data\n"
    "  --trace            show every frame and every dropped connection on standard error\n"
    "  -h, --help         this text\n"
    "  --version          the version\n"
    "\n"
    "Data are printed one per line up to their terminating NUL, bytes spelled as the driver's\n"
    "log spells them: control bytes as <NN> in two decimal digits (the separator 0x01 as <01>),\n"
    "DEL and bytes from 0x80 as <NNN> (0xE8 as <232>), and '<' as <60>. Input lines take the\n"
    "same forms; each line is sent with a terminating NUL.\n"
    "\n"
    "Exit codes: 0 done; 1 wrong usage; 2 the DDE namespace is unusable; 3 no conversation\n"
    "(service not running or connection refused); 4 the partner refused the transaction;\n"
    "5 time-out; 6 the partner ended the conversation; 7 another DDE error.\n";

// Accepts a decimal number only if it fills the whole text and lies within min and max, both
// included: "12x" stops at the x and is refused, as is an empty text. On failure *out keeps its
// old value. errno is cleared first because strtol reports overflow through it and never resets
// it.
bool ParseNumber(const char* text, long min, long max, long* out) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || !end || *end || end == text || v < min || v > max) return false;
    *out = v;
    return true;
}

// Trace lines go to standard error, so that standard output carries nothing but data for a script
// to read.
void TraceLine(const char* line) { fprintf(stderr, "zarn-dde: %s\n", line); }

}  // namespace

// Adds the program name in front and the line end behind, so callers pass the message without a
// newline.
void Complain(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("zarn-dde: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

// Reports a failed transaction and turns its DDEML error into the exit code a script can test. The
// five acknowledgement time-outs share one code, and so do the two errors for a conversation that
// is gone; the number in the message still tells them apart. `what` names the operation in the
// message.
int ExitForError(uint32_t dmlerr, const char* what) {
    switch (dmlerr) {
        case DMLERR_NOTPROCESSED:
            Complain("%s: refused by the partner (DMLERR_NOTPROCESSED)", what);
            return ExitRefused;
        case DMLERR_ADVACKTIMEOUT:
        case DMLERR_UNADVACKTIMEOUT:
        case DMLERR_DATAACKTIMEOUT:
        case DMLERR_POKEACKTIMEOUT:
        case DMLERR_EXECACKTIMEOUT:
            Complain("%s: no answer in time (time-out, DMLERR 0x%04x)", what, unsigned(dmlerr));
            return ExitTimeout;
        case DMLERR_SERVER_DIED:
        case DMLERR_NO_CONV_ESTABLISHED:
            Complain("%s: the partner ended the conversation (DMLERR 0x%04x)", what, unsigned(dmlerr));
            return ExitPartnerEnded;
        default:
            Complain("%s: DDE error 0x%04x", what, unsigned(dmlerr));
            return ExitDdeError;
    }
}

// Returns ExitOk with *inst filled, or ExitNamespace after printing the reason. The instance must
// be zero before DdeInitialize, since a nonzero value asks DDEML to reinitialise an existing
// instance. The trace function is installed first, so it is already in place during
// initialisation; --trace only switches the frames.
int OpenInstance(uint32_t* inst, PFNCALLBACK callback, uint32_t options, const ToolOptions& o) {
    DdeSetTrace(TraceLine);
    DdeSetTraceFrames(o.trace);
    *inst = 0;
    if (DdeInitialize(inst, callback, options, 0) == DMLERR_NO_ERROR) return ExitOk;
    char path[4096], why[4200];
    // The failed DdeInitialize gives only a code, so the namespace is checked again here just to
    // obtain a readable reason.
    DdeCheckNamespace(path, sizeof path, why, sizeof why);
    Complain("cannot use the DDE namespace: %s", *why ? why : "unknown reason");
    return ExitNamespace;
}

// Returns an open conversation, or 0 after the cause has been printed, so a caller need not
// complain again. *dmlerr holds the error of the last attempt.
uint32_t ConnectTo(uint32_t inst, const std::string& service, const std::string& topic, const ToolOptions& o,
                   uint32_t* dmlerr) {
    HSZ s = DdeCreateStringHandle(inst, service.c_str(), 0);
    HSZ t = DdeCreateStringHandle(inst, topic.c_str(), 0);
    HCONV conv = 0;
    int waited = 0;
    for (;;) {
        // The error is fetched straight after the attempt, before the handles are freed, so that
        // it belongs to this connection.
        conv = (s && t) ? DdeConnect(inst, s, t, nullptr) : 0;
        *dmlerr = DdeGetLastError(inst);
        // The first attempt is made even with no waiting allowed. With --wait 250 there are up to
        // four, after 0, 100, 200 and 300 ms of waiting, because the limit is tested before each
        // pause; time spent inside DdeConnect is not counted.
        if (conv || waited >= o.wait_ms) break;
        // The condition is never true, so this is a plain pause of the full 100 ms.
        platform::WaitUntil([] { return false; }, 100);
        waited += 100;
    }
    // Every attempt uses the same two handles, so they are released only after the loop, on
    // success and failure alike.
    if (s) DdeFreeStringHandle(inst, s);
    if (t) DdeFreeStringHandle(inst, t);
    if (conv) return conv;
    char dir[4096];
    DdeCheckNamespace(dir, sizeof dir, nullptr, 0);
    // From here on the code only looks for a helpful message. The socket is looked up under the
    // service name in lower case, with ASCII letters alone folded, so the result does not depend
    // on the locale.
    std::string lower = service;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    struct stat st {};
    std::string path = std::string(dir) + "/" + lower;
    // The order matters: a name that gave no handle is reported as such before its path is looked
    // at. A path that exists proves only that the name is present, so the last message claims no
    // more than a failed conversation.
    if (!s || !t)
        Complain("not a valid service or topic name: %s/%s", service.c_str(), topic.c_str());
    else if (lstat(path.c_str(), &st) != 0)
        Complain("service %s is not running (no socket %s)", service.c_str(), path.c_str());
    else
        Complain("service %s did not open a conversation on topic %s", service.c_str(), topic.c_str());
    return 0;
}

// Options and words may be mixed in any order; the first word is the command, the rest its
// arguments. Everything is checked before the loop or DDE is started, so wrong usage has no side
// effects.
int main(int argc, char** argv) {
    ToolOptions o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Takes the next word as the option's value and moves i past it, so the outer loop does
        // not see it again. The word is taken even if it begins with "-".
        auto value = [&](const char** out) {
            if (i + 1 >= argc) {
                Complain("option %s needs a value (see --help)", a.c_str());
                return false;
            }
            *out = argv[++i];
            return true;
        };
        const char* v = nullptr;
        long n = 0;
        // Acts at once, so later words are not checked, but an error in an earlier one has already
        // ended the program.
        if (a == "-h" || a == "--help") {
            fputs(kUsage, stdout);
            return ExitOk;
        } else if (a == "--version") {
            puts("zarn-dde " ZARN_VERSION);
            return ExitOk;
        } else if (a == "--service" || a == "--server" || a == "--topic" || a == "--connect-back") {
            if (!value(&v)) return ExitUsage;
            (a == "--service" ? o.service : a == "--server" ? o.server : a == "--topic" ? o.topic : o.connect_back) = v;
        } else if (a == "--timeout" || a == "--format" || a == "--wait" || a == "--count") {
            if (!value(&v)) return ExitUsage;
            // The upper limit keeps the value within a 32-bit int for the casts below; a clipboard
            // format has 16 bits. Zero is allowed for --wait and --count only.
            long max = a == "--format" ? 0xFFFF : 2000000000L;
            if (!ParseNumber(v, a == "--wait" || a == "--count" ? 0 : 1, max, &n)) {
                Complain("option %s: not a valid number: %s", a.c_str(), v);
                return ExitUsage;
            }
            if (a == "--timeout") o.timeout_ms = uint32_t(n);
            if (a == "--format") o.format = uint32_t(n);
            if (a == "--wait") o.wait_ms = int(n);
            if (a == "--count") o.count = n;
        } else if (a == "--no-ack") {
            o.ack = false;
        } else if (a == "--raw") {
            o.raw = true;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--trace") {
            o.trace = true;
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone "-" is not an option and goes on as an ordinary word.
            Complain("unknown option %s (see --help)", a.c_str());
            return ExitUsage;
        } else if (o.command.empty()) {
            o.command = a;
        } else {
            o.args.push_back(a);
        }
    }
    // Argument counts exclude the command itself, and both limits are inclusive: serve takes
    // SERVICE alone or SERVICE and ITEM.
    struct Shape {
        const char* command;
        size_t min_args, max_args;
    };
    // A new command needs a row here to be accepted, and also a place in the `peer` test below if
    // it is to go to RunPeer.
    static const Shape shapes[] = {
        {"user", 0, 0},     {"debugger", 0, 0}, {"serve", 1, 2},    {"watch", 3, 3},    {"connect", 2, 2},
        {"request", 3, 3},  {"poke", 4, 4},     {"execute", 3, 3},  {"advstart", 3, 3}, {"advstop", 3, 3},
    };
    const Shape* shape = nullptr;
    for (const Shape& s : shapes)
        if (o.command == s.command) shape = &s;
    if (!shape) {
        if (o.command.empty())
            Complain("no command given (see --help)");
        else
            Complain("unknown command %s (see --help)", o.command.c_str());
        return ExitUsage;
    }
    if (o.args.size() < shape->min_args || o.args.size() > shape->max_args) {
        Complain("%s: wrong number of arguments (see --help)", o.command.c_str());
        return ExitUsage;
    }
    // Only the presence of the slash is checked; either side of it may still be empty.
    if (!o.connect_back.empty() && o.connect_back.find('/') == std::string::npos) {
        Complain("--connect-back wants SERVICE/ITEM");
        return ExitUsage;
    }
    // Line buffering lets a reader on a pipe see each line as it is printed instead of when a
    // block fills. It has to be set before anything is written to stdout; the help and version
    // outputs above return first.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    platform::LoopInit(argc, argv);
    bool peer = o.command == "user" || o.command == "debugger" || o.command == "serve" || o.command == "watch";
    return peer ? RunPeer(o) : RunTransaction(o);
}
