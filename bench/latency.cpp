// Reply latency and global-load throughput of the running driver, seen from
// the network controller's end of the line: zarndrv --headless on the slave
// of a pseudo-terminal, this program on the master, framed messages, the
// port set as the real line (COM = 1,115200,E,7,1).
//
// Latency: from the return of the write that puts the last byte of a
// request on the line to the return of the read that brings the last byte
// of its reply, for four kinds of request:
//   setup question  "/" and a key that config.neb answers
//   B. function     a preload request for one function record (F-2)
//   C. body         a global-load request answered with a body of lines
//                   (the PC file as large as the X. archive)
//   X. chunk        a global-load chunk of an archive
//   W. update       an update request whose reply carries changed records
//                   (an image in which every record differs)
//   V. download     a download body of packed data, stored into the PC file
// The floor, in the same run for each kind: a forked child that reads the
// slave of a pseudo-terminal of its own in raw mode and writes, at once,
// one fixed reply (the median-length reply of the driver's warm-up requests
// of that kind) as soon as a request is complete. Each measured request
// goes to the driver and then, the same bytes, to the floor, so that a
// burst of other work on the machine falls on both alike.
// CPU per request: the driver's CPU time (its process CPU clock) over the
// measured requests of a kind, divided by their number, beside the floor
// process's CPU time per echo.
// The floor of the same work, beside it on a pseudo-terminal of its own
// (not through ser2net): the echo, but waiting in poll on its line and one
// more descriptor, writing each request's Rx log line, and making the file
// calls the kind's request is asked for (bench/floor/request_work.h) on
// files it keeps open, in a directory beside the driver's. It shows how far
// the driver is from the least program doing its work, and how far that
// program already is from the echo.
// Targets: median within 1.2x the floor's and CPU per request within 1.3x
// the floor's CPU per echo; the 99th percentile is shown beside them.
// The syncs: the driver makes the data a reply says is stored durable
// before the reply goes out (fdatasync, and the status record through its
// shadow), so its latency above includes them. Their cost is shown against
// the time the exchange they protect takes on a 115 200 baud line (the
// request's and the reply's wire bytes at 10 bits a character; a "V." piece
// travels in its request, its reply is one byte): the driver's median above
// the floor's, as a share of that line time, targets at most 5 %. Beside it, in the same run and
// the same directory, the cost of one positioned write of a status record
// and its fdatasync, the unit the driver pays. Run it in a directory on a
// real disk (tmpfs makes a sync free): the working directory is made under
// $TMPDIR, else /tmp.
// Not measured: a real serial line's time on the wire.
//
// Throughput: a whole "X." series over an archive of about 1 MB, run alone,
// in bytes of archive per second, against the 11 520 characters per second
// of a 115 200 baud line at 7E1 (10 bits a character).
//
// With --ser2net the line runs through Debian's ser2net on loopback, as at
// a site whose controller sits behind a serial device server: the driver's
// COM1 is rfc2217://127.0.0.1:PORT, ser2net serving this program's
// pseudo-terminal. Each floor is then an echo that reaches its own
// pseudo-terminal through the same ser2net (a TCP client that skips the
// telnet negotiation and answers as above), so that both pay the same two
// ser2net hops. Target: median within 1.3x the floor. --no-chardelay turns
// off ser2net's wait for more bytes from the device (1 ms at least, on by
// default), which otherwise makes most of both figures.
//
//   bench_latency [--ser2net [--no-chardelay]] [requests] [archive bytes]
//                                                  defaults 300 and 1048576
#include "config/config_reader.h"
#include "link/stuff.h"
#include "support/line_frames.h"
#include "support/object_file_writer.h"
#include "support/process.h"  // BuiltProgram
#include "support/pty.h"
#include "support/ser2net.h"
#include "support/temp_dir.h"
#include "floor/request_work.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace zarn::link;

namespace {

constexpr int Terminal = 5;
constexpr int WarmUp = 20;
constexpr int Functions = 100;
constexpr int RecLen = 100;  // "CLI S12S85" and the X. archive: 12 + 85 + 0x40 CR LF
constexpr double LineRate = 115200.0 / 10.0;
const char SetupKey[] = "SETUPNEB";
const char SetupValue[] = "T80,115200,E,7,1,R3";

// --ser2net: the server, and the pseudo-terminals of the floors (line k + 1
// of the server is floor k's).
Ser2net* remote = nullptr;
std::vector<std::unique_ptr<Pty>> remote_floor_ptys;

long long NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

std::string Term(const std::string& body) { return std::string(1, char('0' + Terminal)) + body; }

// One request on the master and the framed reply to it. Returns the
// latency in nanoseconds, or -1 when no well-formed reply came within
// timeout_ms; the reply's text (without framing) and its wire bytes are
// left in text and wire.
long long Exchange(int fd, const std::string& request, std::string& text, std::string& wire, int timeout_ms = 5000) {
    size_t done = 0;
    while (done < request.size()) {
        ssize_t w = write(fd, request.data() + done, request.size() - done);
        if (w > 0) {
            done += size_t(w);
        } else {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
        }
    }
    long long t0 = NowNs();
    long long deadline = t0 + timeout_ms * 1000000LL;
    wire.clear();
    text.clear();
    enum { Start, Text, Check, Escaped, End } state = Start;
    unsigned char crc = 0;
    for (;;) {
        long long left = (deadline - NowNs()) / 1000000;
        if (left < 0) return -1;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left) + 1) <= 0) continue;
        unsigned char buf[4096];
        ssize_t r = read(fd, buf, sizeof buf);
        long long t1 = NowNs();
        if (r <= 0) continue;
        for (ssize_t i = 0; i < r; i++) {
            unsigned char b = buf[i];
            wire += char(b);
            switch (state) {
                case Start:
                    if (b == 0x1E) state = Text;
                    break;
                case Text:
                    if (b == '\r') {
                        state = Check;
                    } else {
                        text += char(b);
                        crc ^= b;
                    }
                    break;
                case Check:
                    if (b == 0x1D) {
                        state = Escaped;
                        break;
                    }
                    if (b != crc) return -1;
                    state = End;
                    break;
                case Escaped:
                    if ((b & 0xDF) != crc) return -1;
                    state = End;
                    break;
                case End:
                    if (b != 0x1F) return -1;
                    if (i + 1 != r) return -1;  // more than one reply
                    return t1 - t0;
            }
        }
    }
}

struct Figures {
    double median_us = 0, p99_us = 0;
};

Figures Summary(std::vector<long long> ns) {
    Figures f;
    if (ns.empty()) return f;
    std::sort(ns.begin(), ns.end());
    f.median_us = double(ns[(ns.size() - 1) / 2]) / 1000.0;
    size_t rank = (ns.size() * 99 + 99) / 100;  // nearest rank
    f.p99_us = double(ns[std::min(ns.size(), rank) - 1]) / 1000.0;
    return f;
}

// An echoing child on a pseudo-terminal of its own: the floor.
struct Echo {
    std::unique_ptr<Pty> pty;
    pid_t pid = -1;
};

// The floor's process: raw slave, one fixed reply for each complete request
// (a CR, and in a frame the end byte after its check byte), in one write.
// Through ser2net (port > 0) it reads from a TCP connection to it instead,
// and skips the server's telnet commands (the requests hold no 0xFF).
// With WORK (on a pseudo-terminal only) it is the floor of the same work:
// it waits in poll on the line and one more descriptor, as a program that
// serves the line and the DDE exchange at once must, and does the
// request's work before each reply.
[[noreturn]] void EchoLoop(const std::string& slave, int port, const std::string& reply, int ready_fd,
                           const RequestWork* work, const std::string& work_dir, const std::string& config,
                           const std::string& data) {
    int fd = -1;
    if (port > 0) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(2);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    } else {
        fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0) _exit(2);
        termios tio;
        tcgetattr(fd, &tio);
        cfmakeraw(&tio);
        cfsetispeed(&tio, B115200);
        cfsetospeed(&tio, B115200);
        tio.c_cflag = (tio.c_cflag & ~(CSIZE | PARODD | CSTOPB)) | CS7 | PARENB | CREAD | CLOCAL;
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        tcsetattr(fd, TCSANOW, &tio);
    }
    WorkFiles files;
    int idle[2] = {-1, -1};
    if (work && (port > 0 || pipe(idle) != 0 || !OpenWorkFiles(work_dir, config, data, files))) _exit(2);
    if (write(ready_fd, "r", 1) != 1) _exit(2);
    close(ready_fd);
    unsigned char text[4096];
    size_t text_len = 0;
    auto answer = [&] {
        if (work && !DoRequestWork(*work, files, fd, text, text_len)) _exit(3);
        text_len = 0;
        if (write(fd, reply.data(), reply.size()) < 0) _exit(1);
    };
    bool framed = false, after_cr = false;
    int telnet_skip = 0;  // bytes of a telnet command still to skip (-1: to IAC SE)
    bool after_iac = false;
    unsigned char buf[4096];
    for (;;) {
        if (work) {
            pollfd wait[2] = {{fd, POLLIN, 0}, {idle[0], POLLIN, 0}};
            if (poll(wait, 2, -1) < 0) _exit(1);
        }
        ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) _exit(0);
        for (ssize_t i = 0; i < r; i++) {
            unsigned char b = buf[i];
            if (port > 0 && (telnet_skip != 0 || after_iac || b == 0xFF)) {
                if (telnet_skip > 0) {
                    --telnet_skip;
                } else if (telnet_skip < 0) {
                    if (after_iac && b == 0xF0) telnet_skip = 0;
                    after_iac = b == 0xFF && !after_iac;
                } else if (after_iac) {
                    after_iac = false;
                    if (b >= 0xFB && b <= 0xFE) telnet_skip = 1;
                    if (b == 0xFA) telnet_skip = -1;
                } else {
                    after_iac = true;
                }
                continue;
            }
            if (b == 0x1E) {
                framed = true;
                after_cr = false;
                text_len = 0;
            } else if (b == '\r') {
                after_cr = true;
                if (!framed) {
                    answer();
                    after_cr = false;
                }
            } else if (!after_cr && text_len < sizeof text) {
                text[text_len++] = b;
            } else if (b == 0x1F && framed && after_cr) {
                framed = after_cr = false;
                answer();
            }
        }
    }
}

bool StartEcho(Echo& e, const std::string& reply, int line, const RequestWork* work = nullptr,
               const std::string& work_dir = "", const std::string& config = "", const std::string& data = "") {
    int port = 0;
    if (remote && !work) {
        e.pty = std::move(remote_floor_ptys[size_t(line)]);
        port = remote->port(size_t(line) + 1);
    } else {
        e.pty = std::make_unique<Pty>();
    }
    int ready[2];
    if (pipe(ready) != 0) return false;
    e.pid = fork();
    if (e.pid < 0) return false;
    if (e.pid == 0) {
        close(ready[0]);
        EchoLoop(e.pty->slave_path(), port, reply, ready[1], work, work_dir, config, data);
    }
    close(ready[1]);
    char ok = 0;
    bool up = read(ready[0], &ok, 1) == 1;
    close(ready[0]);
    return up;
}

void StopEcho(Echo& e) {
    if (e.pid > 0) {
        kill(e.pid, SIGKILL);
        waitpid(e.pid, nullptr, 0);
    }
    e.pid = -1;
    e.pty.reset();
}

// One kind of request. The first WarmUp requests go to the driver alone;
// the median-length reply among them becomes the floors' fixed reply. From
// then on every request goes to the driver, and the same bytes at once to
// the floor, so that both meet the same state of the machine.
struct Case {
    const char* name = "";
    int kind = 0;  // its place in the table
    int line = 0;  // its floor's line on the ser2net server
    long long cpu0 = -1, cpu_last = -1;  // the driver's CPU clock over the measured requests
    long long floor_cpu = 0, floor_cpu0 = 0;
    int count = 0;
    std::vector<std::string> warm_replies;
    std::string fixed_reply;
    long long request_bytes = 0;  // on the wire, over the measured requests
    Echo floor;
    std::vector<long long> latency, floor_ns;
    bool failed = false;
    Figures driver_fig, floor_fig;
    // The floor of the same work (on a pseudo-terminal only).
    TempDir work_dir;
    RequestWork work;
    Echo work_floor;
    long long work_cpu = 0, work_cpu0 = 0;
    std::vector<long long> work_ns;
    Figures work_fig;
};

// What the work floor reads from, and the configuration it looks up.
std::string work_config;
const std::string* work_data = nullptr;

// The work of one request of each kind besides reading it and answering,
// its pieces as long as its reply (a "V." piece: as its request), as the
// driver is asked to do it:
//   setup  the key looked up in config.neb
//   B.     the function record read; the terminal's status record stored
//   C.     lines read from the PC file and stored in the image; status
//   X.     a chunk read from the archive and stored in the image
//   W.     the records the terminal confirmed stored in the image; the next
//          range read from the archive and the image; status
//   V.     the piece stored in the PC file
RequestWork WorkOfKind(int kind, size_t reply, size_t request) {
    RequestWork w;
    switch (kind) {
    case 0: w.config_stat = true; w.note_input = false; break;
    case 1: w.data_read = reply; w.status_update = true; break;
    case 2: w.data_read = w.file_write = reply; w.status_update = true; break;
    case 3: w.data_read = w.file_write = reply; break;
    case 4: w.file_write = w.data_read = w.image_read = reply; w.status_update = true; break;
    default: w.file_write = request; break;
    }
    return w;
}

std::string MedianReply(std::vector<std::string> r) {
    std::sort(r.begin(), r.end(), [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    return r.empty() ? std::string() : r[(r.size() - 1) / 2];
}

long long EchoExchange(Case& c, Echo& e, const std::string& request) {
    std::string text, wire;
    long long ns = Exchange(e.pty->master(), request, text, wire);
    if (ns < 0 || wire != c.fixed_reply) {
        std::fprintf(stderr, "floor: no echo for %s request %d\n", c.name, c.count);
        c.failed = true;
    }
    return ns;
}

pid_t driver_pid = -1;

// CPU time of a process so far (its CPU clock), in nanoseconds, or -1.
long long CpuNs(pid_t pid) {
    clockid_t clock;
    timespec ts;
    if (pid <= 0 || clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) return -1;
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Counts a driver exchange of case c, and runs the floors' exchanges.
void Record(Case& c, const std::string& request, long long ns, const std::string& wire) {
    if (c.failed) return;
    c.count++;
    if (c.count > WarmUp) c.request_bytes += (long long)request.size();
    if (c.count <= WarmUp) {
        c.warm_replies.push_back(wire);
        if (c.count == WarmUp) {
            c.fixed_reply = MedianReply(c.warm_replies);
            if (!StartEcho(c.floor, c.fixed_reply, c.line)) c.failed = true;
            c.work = WorkOfKind(c.kind, c.fixed_reply.size(), request.size());
            if (!remote && !StartEcho(c.work_floor, c.fixed_reply, c.line, &c.work, c.work_dir.path(), work_config, *work_data))
                c.failed = true;
            // Their CPU from here on: not the making of their files.
            c.floor_cpu0 = CpuNs(c.floor.pid);
            c.work_cpu0 = CpuNs(c.work_floor.pid);
            c.cpu0 = c.cpu_last = CpuNs(driver_pid);
        }
        return;
    }
    c.cpu_last = CpuNs(driver_pid);
    c.latency.push_back(ns);
    c.floor_ns.push_back(EchoExchange(c, c.floor, request));
    if (c.work_floor.pid > 0) c.work_ns.push_back(EchoExchange(c, c.work_floor, request));
}

void Finish(Case& c) {
    c.floor_cpu = CpuNs(c.floor.pid) - c.floor_cpu0;
    StopEcho(c.floor);
    c.work_cpu = CpuNs(c.work_floor.pid) - c.work_cpu0;
    StopEcho(c.work_floor);
    c.driver_fig = Summary(c.latency);
    c.floor_fig = Summary(c.floor_ns);
    c.work_fig = Summary(c.work_ns);
}

// Archive records: a key of 'r' and ten digits, a blank-padded text.
std::string ArchiveRecord(long k) {
    char rec[RecLen + 1];
    std::snprintf(rec, sizeof rec, "r%010ld %-85.85s@\r\n", k, "cliente via roma 12 milano 20100 tel 02 1234567 note nessuna");
    return std::string(rec, RecLen);
}

std::string FunctionText(int k) {
    char f[200];
    std::snprintf(f, sizeof f, "F%03d;CAMPO1=S12;CAMPO2=U5;PROMPT=QUANTITA' ARTICOLO;TASTI=ENTER,CLEAR,F1,F2;"
                  "CONTROLLO=0-99999;ARCHIVIO=CLI;CHIAVE=1;FINE", k);
    return f;
}

struct Fixture {
    TempDir work, dde;
    std::string x_archive;
    long c_records = 0;
    long w_records = 0;
};

void MakeFixture(Fixture& fx, long c_records, long x_bytes, const std::string& slave) {
    ObjectFileSpec layout;
    for (int k = 0; k < Functions; k++) layout.functions.push_back(FunctionText(k));
    layout.passwords = {""};
    layout.barcode = "EAN13";
    layout.file_pack = {"CLI S12S85", "BIG S12S85"};
    layout.agg_first = {"CLI;RI"};
    layout.agg_files = {"CLI;RI"};
    WriteObjectFile(fx.work.file("prog.obj"), layout);
    WriteFileBytes(fx.work.file("prog.ob3"), "");

    std::string cli;
    for (long k = 1; k <= c_records; k++) cli += ArchiveRecord(k);
    WriteFileBytes(fx.work.file("cli.d05"), cli);
    fx.c_records = c_records;
    std::string big;
    for (long k = 1; long(big.size()) < x_bytes; k++) big += ArchiveRecord(k);
    WriteFileBytes(fx.work.file("big.dxx"), big);
    fx.x_archive = big;
    // The update's archive and an image in which every record differs.
    std::string upd, img;
    fx.w_records = 2000;
    for (long k = 1; k <= fx.w_records; k++) {
        std::string rec = ArchiveRecord(k);
        upd += rec;
        rec[0] = 'o';
        img += rec;
    }
    WriteFileBytes(fx.work.file("upd.dxx"), upd);
    WriteFileBytes(fx.work.file("upd.i05"), img);

    // A configuration as a site keeps it, the controller's key last, so
    // that the lookup reads the whole file.
    std::string config =
        "// zarndrv: network of 80 terminals on COM1\n"
        "VISIBILE = 0\nPRIMOPIANO = 0\nTIMEOUTDDE = 5\nZARNUSER = zarnuser\nDEBUGGER = vud3d\n"
        "V = 0\nCF = vudcomp\nONLINE = 40\nRP = 1\nSTX = 1\n"
        "P0 = 0-39:prog.src\nP1 = 40-79:prog.src\n"
        "COM = 1,115200,E,7,1\nCOM1 = " + slave + "\n";
    config += std::string(SetupKey) + " = " + SetupValue + "\n";
    WriteFileBytes(fx.work.file("config.neb"), config);
}

// (a) The controller's setup question.
bool SetupCase(int fd, int requests, Case& c) {
    const std::string request = LineFrame(std::string("/") + SetupKey);
    const std::string expected = std::string("/") + SetupValue;
    std::string text, wire;
    while (c.count < WarmUp + requests && !c.failed) {
        long long ns = Exchange(fd, request, text, wire);
        if (ns < 0 || text != expected) {
            std::fprintf(stderr, "setup question %d: reply '%s'\n", c.count, text.c_str());
            return false;
        }
        Record(c, request, ns, wire);
    }
    return !c.failed;
}

// (b) Preload requests for function records, through the functions in turn
// as a preload asks for them.
bool PreloadCase(int fd, int requests, Case& c) {
    std::string text, wire;
    for (int i = 0; c.count < WarmUp + requests && !c.failed; i++) {
        int k = i % Functions;
        std::string request = LineFrame(Term("B." + std::to_string(k) + "\x02"));
        long long ns = Exchange(fd, request, text, wire);
        if (ns < 0 || text != Term(FunctionText(k))) {
            std::fprintf(stderr, "B.%d: reply '%s'\n", k, text.c_str());
            return false;
        }
        Record(c, request, ns, wire);
    }
    return !c.failed;
}

// (c) A global load by "C." requests after a file-pack request; only the
// body replies are measured. Every line must be the next record's.
bool LoadCase(int fd, int requests, const Fixture& fx, Case& c) {
    std::string text, wire;
    if (Exchange(fd, LineFrame(Term("B.0\x04")), text, wire) < 0 || text != Term("CLI S12S85")) {
        std::fprintf(stderr, "B.0 F-4: reply '%s'\n", text.c_str());
        return false;
    }
    long next_record = 1;
    bool header = false;
    for (int n = 1; c.count < WarmUp + requests && !c.failed; n++) {
        std::string request = LineFrame(Term("C." + std::to_string(n) + "\x01"));
        long long ns = Exchange(fd, request, text, wire);
        if (ns < 0 || text.empty() || text[0] != '0' + Terminal) {
            std::fprintf(stderr, "C.%d: no reply\n", n);
            return false;
        }
        std::string body = text.substr(1);
        if (!header) {
            header = body == "\x02" "CLI\x01" "D";
            if (!header) {
                std::fprintf(stderr, "C.%d: expected the header, got '%s'\n", n, body.c_str());
                return false;
            }
            continue;
        }
        for (size_t p = 0; p <= body.size();) {
            size_t e = body.find('\x0c', p);
            if (e == std::string::npos) e = body.size();
            char key[16];
            std::snprintf(key, sizeof key, "r%010ld\x01", next_record++);
            if (next_record > fx.c_records + 1 || body.compare(p, std::strlen(key), key) != 0) {
                std::fprintf(stderr, "C.%d: line for record %ld missing in '%s'\n", n, next_record - 1, body.c_str());
                return false;
            }
            p = e + 1;
        }
        Record(c, request, ns, wire);
    }
    return !c.failed;
}

// (e) An update by "W." requests over an archive whose image differs in
// every record: each reply carries as many changed records as fit, and the
// next request asks for the record after the last one received. The series
// starts again from record 1 when it reaches the end.
bool UpdateCase(int fd, int requests, const Fixture& fx, Case& c) {
    std::string text, wire;
    static char unpacked[2700];
    long r = 1;
    while (c.count < WarmUp + requests && !c.failed) {
        std::string body = "W." + std::to_string(r) + "\x01";
        if (r == 1) body += "0upd";
        std::string request = LineFrame(Term(body));
        long long ns = Exchange(fd, request, text, wire);
        if (ns < 0 || text.size() < 2 || text[0] != '0' + Terminal) {
            std::fprintf(stderr, "W.%ld: no reply\n", r);
            return false;
        }
        std::string reply = text.substr(1);
        if (reply.find('\x01') == std::string::npos) {  // the record count: the end
            if (std::atol(reply.c_str()) != fx.w_records) {
                std::fprintf(stderr, "W.%ld: ended with '%s'\n", r, reply.c_str());
                return false;
            }
            r = 1;
            continue;
        }
        // Entries: the record number, 0x01, the packed record; check the first.
        long k = std::atol(reply.c_str());
        size_t sep = reply.find('\x01');
        rx_stuff_status.restart = 1;
        rx_stuff_status.len_buffer = 2650;
        int n = UnStuff(unpacked, reply.c_str() + sep + 1);
        if (k != r || n < RecLen || ArchiveRecord(k).compare(0, RecLen, unpacked, RecLen) != 0) {
            std::fprintf(stderr, "W.%ld: first entry is not record %ld of the archive\n", r, r);
            return false;
        }
        size_t last = reply.rfind('\x01');
        size_t d = last;
        while (d > 0 && reply[d - 1] >= '0' && reply[d - 1] <= '9') d--;
        r = std::atol(reply.substr(d, last - d).c_str()) + 1;
        Record(c, request, ns, wire);
    }
    return !c.failed;
}

// (f) A download by "V." requests: a head with the file's name, then bodies
// of packed archive records, each stored at the byte after the last one.
bool DownloadCase(int fd, int requests, const Fixture& fx, Case& c) {
    std::string text, wire, sent;
    static char packed[300];
    long pos = 1;
    for (long k = 1; c.count < WarmUp + requests && !c.failed; k++) {
        std::string rec = ArchiveRecord(k);
        tx_stuff_status.restart = 1;
        tx_stuff_status.len_buffer = RecLen;
        tx_stuff_status.compress_termi = 1;
        if (Stuff(packed, rec.c_str(), 255) != RecLen) return false;
        std::string body = "V." + std::to_string(pos) + "\x01";
        if (pos == 1) body += std::string("ordini\x01");
        body += packed;
        std::string request = LineFrame(Term(body));
        long long ns = Exchange(fd, request, text, wire);
        if (ns < 0 || text != Term("\x18")) {
            std::fprintf(stderr, "V.%ld: reply '%s'\n", pos, text.c_str());
            return false;
        }
        sent += rec;
        pos += RecLen;
        Record(c, request, ns, wire);
    }
    if (ReadFileBytes(fx.work.file("ordini.s05")) != sent) {
        std::fprintf(stderr, "the downloaded file differs from what was sent\n");
        return false;
    }
    return !c.failed;
}

struct Throughput {
    long long ns = 0;
    long requests = 0;
    long long wire_bytes = 0;  // both directions
};

// (d) The whole "X." series over the big archive. Every chunk is unpacked
// and checked against the archive; the next request asks for the byte
// after it; the series ends with 0x18 and leaves the terminal's image
// equal to the archive. With a case its chunks are measured against the
// floors; without, the series runs alone and its time is the throughput.
bool ChunkSeries(int fd, const Fixture& fx, Case* c, Throughput& tp) {
    const std::string& arc = fx.x_archive;
    std::string text, wire;
    static char unpacked[2700];
    long pos = 1;
    tp = Throughput{};
    long long t0 = NowNs();
    for (;;) {
        std::string body = "X." + std::to_string(pos) + "\x01";
        if (pos == 1) body += "0big";
        std::string request = LineFrame(Term(body));
        long long ns = Exchange(fd, request, text, wire);
        if (ns < 0 || text.empty() || text[0] != '0' + Terminal) {
            std::fprintf(stderr, "X.%ld: no reply\n", pos);
            return false;
        }
        tp.requests++;
        tp.wire_bytes += static_cast<long long>(request.size() + wire.size());
        if (text == Term("\x18")) break;
        rx_stuff_status.restart = 1;
        rx_stuff_status.len_buffer = 2650;
        int n = UnStuff(unpacked, text.c_str() + 1);
        if (n <= 0 || size_t(pos - 1 + n) > arc.size() || arc.compare(size_t(pos - 1), size_t(n), unpacked, size_t(n)) != 0) {
            std::fprintf(stderr, "X.%ld: chunk of %d bytes differs from the archive\n", pos, n);
            return false;
        }
        pos += n;
        if (c) {
            Record(*c, request, ns, wire);
            if (c->failed) return false;
        }
    }
    tp.ns = NowNs() - t0;
    if (size_t(pos - 1) != arc.size()) {
        std::fprintf(stderr, "X. series ended at byte %ld of %zu\n", pos, arc.size());
        return false;
    }
    if (ReadFileBytes(fx.work.file("big.i05")) != arc) {
        std::fprintf(stderr, "the image differs from the archive after the X. series\n");
        return false;
    }
    return true;
}

// The driver as a service runs it: headless, its log lines (one Rx line
// for every frame at any verbosity) appended to a file, so that no pipe
// that nobody reads can hold it up.
pid_t StartDriver(const Fixture& fx) {
    std::string program = BuiltProgram("zarndrv"), out = fx.work.file("zarndrv.log"), err = fx.work.file("zarndrv.err");
    std::string dde = "ZARN_DDE_DIR=" + fx.dde.path();
    pid_t pid = fork();
    if (pid != 0) return pid;
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(fx.work.path().c_str()) != 0) _exit(126);
    putenv(dde.data());
    execl(program.c_str(), program.c_str(), "--headless", static_cast<char*>(nullptr));
    _exit(127);
}

bool Ready(int fd) {
    std::string text, wire;
    for (int i = 0; i < 100; i++)
        if (Exchange(fd, LineFrame(std::string("/") + SetupKey), text, wire, 100) >= 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    bool via_ser2net = false, chardelay = true;
    while (argc > 1 && argv[1][0] == '-' && argv[1][1] == '-') {
        if (std::strcmp(argv[1], "--ser2net") == 0) {
            via_ser2net = true;
        } else if (std::strcmp(argv[1], "--no-chardelay") == 0) {
            chardelay = false;
        } else {
            std::fprintf(stderr, "usage: bench_latency [--ser2net [--no-chardelay]] [requests] [archive bytes]\n");
            return 2;
        }
        --argc;
        ++argv;
    }
    int requests = argc > 1 ? std::atoi(argv[1]) : 300;
    long x_bytes = argc > 2 ? std::atol(argv[2]) : 1048576;
    if (requests < 1 || x_bytes < RecLen) {
        std::fprintf(stderr, "usage: bench_latency [--ser2net [--no-chardelay]] [requests] [archive bytes]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);

    Fixture fx;
    Pty pty;
    TempDir server_dir;
    std::unique_ptr<Ser2net> server;
    std::string line_name = pty.slave_path();
    if (via_ser2net) {
        if (Ser2net::Program().empty()) {
            std::fprintf(stderr, "ser2net is not installed (scripts/setup.sh installs it)\n");
            return 2;
        }
        server = std::make_unique<Ser2net>(server_dir.path(), true, 7);
        server->SetCharDelay(chardelay);
        std::vector<std::string> devices = {pty.slave_path()};
        for (int k = 0; k < 6; ++k) {
            remote_floor_ptys.push_back(std::make_unique<Pty>());
            devices.push_back(remote_floor_ptys.back()->slave_path());
        }
        std::string why;
        if (!server->Start(devices, &why)) {
            std::fprintf(stderr, "%s\n", why.c_str());
            return 2;
        }
        remote = server.get();
        line_name = server->url(0);
    }
    // A body holds three lines of these records; leave a spare body. The PC
    // file is as large as the X. archive at least, as a site's archive is:
    // the load reads it in blocks whose size depends on what is left.
    MakeFixture(fx, std::max(3L * (WarmUp + requests + 2), x_bytes / RecLen + 1), x_bytes, line_name);
    pid_t driver = StartDriver(fx);
    if (driver < 0) return 2;
    driver_pid = driver;
    Case cases[6];
    cases[0].name = "setup question";
    cases[1].name = "B. function";
    cases[2].name = "C. body";
    cases[3].name = "X. chunk";
    cases[4].name = "W. update";
    cases[5].name = "V. download";
    for (int k = 0; k < 6; ++k) cases[k].kind = cases[k].line = k;
    work_config = fx.work.file("config.neb");
    work_data = &fx.x_archive;
    Throughput with_floors, tp;
    bool ok = Ready(pty.master());
    if (!ok) std::fprintf(stderr, "the driver does not answer\n");
    ok = ok && SetupCase(pty.master(), requests, cases[0]) && PreloadCase(pty.master(), requests, cases[1]) &&
         LoadCase(pty.master(), requests, fx, cases[2]) && ChunkSeries(pty.master(), fx, &cases[3], with_floors) &&
         ChunkSeries(pty.master(), fx, nullptr, tp) && UpdateCase(pty.master(), requests, fx, cases[4]) &&
         DownloadCase(pty.master(), requests, fx, cases[5]);
    for (Case& c : cases) Finish(c);
    kill(driver, SIGTERM);
    int status = 0;
    waitpid(driver, &status, 0);
    if (!ok) {
        std::fprintf(stderr, "%s%s", ReadFileBytes(fx.work.file("zarndrv.log")).substr(0, 4000).c_str(),
                     ReadFileBytes(fx.work.file("zarndrv.err")).c_str());
        return 1;
    }

    std::printf("zarndrv reply latency, %s, COM = 1,115200,E,7,1, framed, V = 0\n",
                !via_ser2net ? "pseudo-terminal"
                : chardelay  ? "through ser2net on loopback (RFC 2217), driver and floors alike"
                             : "through ser2net on loopback (RFC 2217, chardelay off), driver and floors alike");
    std::printf("last request byte written -> last reply byte read, on the master; after %d warm-up requests,\n"
                "each request goes to the driver, then to the floor\n\n",
                WarmUp);
    std::printf("%-15s %7s   %-27s |   %-27s | %s\n", "", "", "driver", "floor", "driver / floor");
    std::printf("%-15s %7s %9s %9s %9s | %9s %9s %9s | %s\n", "request", "samples", "median", "p99", "cpu/req",
                "median", "p99", "cpu/echo", via_ser2net ? "median  p99   cpu  (1.3/-/-)" : "median  p99   cpu  (1.2/-/1.3)");
    bool all_met = true;
    for (const Case& c : cases) {
        double rm = c.driver_fig.median_us / c.floor_fig.median_us, rp = c.driver_fig.p99_us / c.floor_fig.p99_us;
        double n = double(std::max<size_t>(1, c.latency.size()));
        double cpu = double(c.cpu_last - c.cpu0) / n / 1000.0, floor_cpu = double(c.floor_cpu) / n / 1000.0;
        double rc = floor_cpu > 0 ? cpu / floor_cpu : 0.0;
        bool met = via_ser2net ? rm <= 1.3 : rm <= 1.2 && rc > 0 && rc <= 1.3;
        all_met = all_met && met;
        std::printf("%-15s %7zu %7.1fus %7.1fus %7.1fus | %7.1fus %7.1fus %7.1fus | %5.2f %5.2f %5.2f  %s\n", c.name,
                    c.latency.size(), c.driver_fig.median_us, c.driver_fig.p99_us, cpu, c.floor_fig.median_us,
                    c.floor_fig.p99_us, floor_cpu, rm, rp, rc,
                    met ? "met" : "MISSED");
    }

    if (!remote) {
        std::printf("\nthe floor of the same work, in the same run: the floor above, but it waits in poll on its line\n"
                    "and one more descriptor (a program serving the line and the DDE exchange must), writes the\n"
                    "request's Rx log line, and makes the file calls the request is asked for on files it keeps open\n"
                    "(no opens, closes or checks; pieces as long as the reply), before the same reply\n\n");
        std::printf("%-15s %-29s | %-19s | %s\n", "", "work floor", "driver / work floor", "work floor / floor");
        std::printf("%-15s %9s %9s %9s | %6s %5s %6s | %6s %6s\n", "request", "median", "p99", "cpu/req", "median", "p99",
                    "cpu", "median", "cpu");
        int out_of_reach = 0;
        for (const Case& c : cases) {
            double n = double(std::max<size_t>(1, c.latency.size()));
            double cpu = double(c.cpu_last - c.cpu0) / n / 1000.0, floor_cpu = double(c.floor_cpu) / n / 1000.0;
            double work_cpu = double(c.work_cpu) / n / 1000.0;
            double wc = floor_cpu > 0 ? work_cpu / floor_cpu : 0, wm = c.work_fig.median_us / c.floor_fig.median_us;
            if (wc > 1.3 || wm > 1.2) out_of_reach++;
            std::printf("%-15s %7.1fus %7.1fus %7.1fus | %6.2f %5.2f %6.2f | %6.2f %6.2f\n", c.name, c.work_fig.median_us,
                        c.work_fig.p99_us, work_cpu, c.driver_fig.median_us / c.work_fig.median_us,
                        c.driver_fig.p99_us / c.work_fig.p99_us, work_cpu > 0 ? cpu / work_cpu : 0, wm, wc);
        }
        std::printf("the floor of the work itself is above the echo targets (1.2 median, 1.3 cpu) for %d of 6 kinds\n",
                    out_of_reach);
    }

    // The throughput series ran alone; the floor's figure is what its round
    // trips to the same requests add up to.
    const Case& x = cases[3];
    long long floor_sum = 0;
    for (long long ns : x.floor_ns) floor_sum += ns;
    double arc = double(fx.x_archive.size());
    double secs = double(tp.ns) / 1e9;
    double rate = arc / secs;
    double floor_rate = floor_sum > 0 ? arc * double(x.floor_ns.size()) / double(tp.requests) / (double(floor_sum) / 1e9) : 0;
    // What the same request and reply bytes would allow on a real line with
    // no turnaround time at all.
    double line_bound = LineRate * arc / double(tp.wire_bytes);
    std::printf("\nglobal load (\"X.\" series, run alone): %zu bytes of archive in %ld requests, %.3f s\n",
                fx.x_archive.size(), tp.requests, secs);
    std::printf("  driver: %10.0f bytes/s of archive = %.1f x the 11 520 bytes/s of a 115 200 baud 7E1 line\n", rate,
                rate / LineRate);
    std::printf("  floor:  %10.0f bytes/s of archive (its round trips to the same requests)\n", floor_rate);
    std::printf("  a real 115 200 baud 7E1 line would carry these %lld wire bytes at %.0f bytes/s of archive at most;\n"
                "  the driver is %.1f x faster than that\n",
                tp.wire_bytes, line_bound, rate / line_bound);
    // One record write and its sync, in the driver's own directory.
    std::vector<long long> sync_ns;
    {
        std::string path = fx.work.file("bench_sync.tmp");
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::string rec(1537, 'r');
        for (int i = 0; fd >= 0 && i < 200; ++i) {
            rec[size_t(i) % rec.size()] = char('a' + i % 26);
            long long t0 = NowNs();
            if (pwrite(fd, rec.data(), rec.size(), 0) != ssize_t(rec.size()) || fdatasync(fd) != 0) break;
            sync_ns.push_back(NowNs() - t0);
        }
        if (fd >= 0) ::close(fd);
        ::unlink(path.c_str());
    }
    std::sort(sync_ns.begin(), sync_ns.end());
    double sync_us = sync_ns.empty() ? 0 : double(sync_ns[sync_ns.size() / 2]) / 1000.0;
    std::printf("\nthe syncs against the line time of the exchange they protect (115 200 baud, 10 bits a character;\n"
                "request + reply wire bytes);\n"
                "one 1537-byte pwrite + fdatasync in this directory: median %.1fus\n", sync_us);
    std::printf("%-15s %15s %12s %16s %9s\n", "request", "wire bytes", "line time", "driver - floor", "share");
    bool sync_met = true;
    for (const Case& c : cases) {
        double req = c.latency.empty() ? 0 : double(c.request_bytes) / double(c.latency.size());
        double bytes = req + double(c.fixed_reply.size());
        double line_us = bytes / LineRate * 1e6;
        double extra = c.driver_fig.median_us - c.floor_fig.median_us;
        double share = line_us > 0 ? 100.0 * std::max(0.0, extra) / line_us : 0;
        sync_met = sync_met && share <= 5.0;
        std::printf("%-15s %6.0f + %6zu %10.1fms %14.1fus %8.2f%%\n", c.name, req, c.fixed_reply.size(), line_us / 1000.0,
                    extra, share);
    }
    std::printf("sync share target (at most 5 %% of the exchange's line time) %s\n", sync_met ? "met" : "MISSED");
    std::printf("\ntargets %s\n", all_met ? "met" : "MISSED");
    return 0;
}
