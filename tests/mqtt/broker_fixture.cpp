/*
 * Runs a real mosquitto broker as a child process of a test and writes the settings for a bridge
 * that talks to it. Setup picks the port and fills the temporary directory with certificates,
 * password file and configuration; Start launches the broker from these, so Setup has to succeed
 * first. Stop and then Start bring back the same broker, since port, credentials and persisted
 * state stay in place, and past_log_ carries the earlier output over. ClientArgs and BridgeConf
 * hand the same port, CA and user to the other side.
 */
#include "broker_fixture.h"

#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>

namespace {

bool OnPath(const std::string& name) {
    std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    // An ordinary user's PATH often lacks the sbin directories, where the broker itself is
    // commonly installed.
    path += ":/usr/sbin:/sbin";
    size_t from = 0;
    while (from <= path.size()) {
        size_t colon = path.find(':', from);
        std::string dir = path.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        // An empty entry, as in "/bin::/usr/bin", would mean the current directory to a shell;
        // here it is skipped.
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        if (colon == std::string::npos) break;
        from = colon + 1;
    }
    return false;
}

// Looks in these four directories only, not in PATH. A tool installed elsewhere comes back as its
// bare name.
std::string Where(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"})
        if (access((std::string(dir) + name).c_str(), X_OK) == 0) return std::string(dir) + name;
    return name;
}

}  // namespace

// Goes through the whole list before answering, so a skipped test can name everything at once,
// such as "mosquitto, openssl".
bool MqttToolsInstalled(std::string* missing) {
    missing->clear();
    for (const char* tool : {"mosquitto", "mosquitto_sub", "mosquitto_pub", "mosquitto_passwd", "openssl"})
        if (!OnPath(tool)) *missing += std::string(missing->empty() ? "" : ", ") + tool;
    return missing->empty();
}

namespace {

// The probe socket is closed at once, so the answer holds for this moment only and reserves
// nothing.
bool Bindable(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

// The lowest port the system hands out to outgoing connections.
int EphemeralLow() {
    int low = 32768, high = 60999;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        // A failed scan may already have stored the first number, so low is put back to its
        // default.
        if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
        std::fclose(f);
    }
    return low;
}

}  // namespace

// Below the range of outgoing connections' own ports: a broker started again
// on its port would otherwise find it taken now and then by some client's
// connection made meanwhile (any test's, on this machine).
int FreePort() {
    // With the usual lower end of 32768 the candidates are 10000 to 32767. If the system's range
    // starts at 10001 or below, none are left and the kernel chooses further down.
    const int low = 10000, high = EphemeralLow() - 1;
    if (high > low) {
        // Random picks make it unlikely that tests running side by side settle on one port between
        // this check and their brokers' own bind.
        std::mt19937 pick(std::random_device{}());
        for (int tries = 0; tries < 200; tries++) {
            int port = low + int(pick() % unsigned(high - low + 1));
            if (Bindable(port)) return port;
        }
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose, and getsockname then tells which port it was. If either call
    // fails the result is -1.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

int RunTool(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
            std::string* out, int timeout_ms) {
    Process p(Where(program), args, cwd);
    int code = p.Wait(timeout_ms);
    // All of standard output comes first, then all of standard error, whatever order they were
    // written in.
    if (out) *out = p.Stdout() + p.Stderr();
    return code;
}

bool TestBroker::Setup(std::string* why) {
    port_ = FreePort();
    std::string d = dir_.path(), out;
    ca_ = dir_.file("ca.crt");
    wrong_ca_ = dir_.file("other-ca.crt");
    WriteFileBytes(dir_.file("san.ext"), "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    // The order matters: the last step signs server.csr with ca.key, so both must exist by then.
    // The other CA signs nothing, so a client that trusts only wrong_ca_ must refuse the broker.
    // -nodes leaves the keys unencrypted, as nobody is there to type a passphrase. File names are
    // relative because openssl runs in d.
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key",
         "-out", "ca.crt", "-days", "2", "-subj", "/CN=zarn test CA"},
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         "other-ca.key", "-out", "other-ca.crt", "-days", "2", "-subj", "/CN=some other CA"},
        {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key",
         "-out", "server.csr", "-subj", "/CN=localhost"},
        {"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-out",
         "server.crt", "-days", "2", "-extfile", "san.ext"},
    };
    for (const auto& args : steps)
        if (RunTool("openssl", args, d, &out) != 0) {
            *why = "openssl " + args[0] + " failed:\n" + out;
            return false;
        }
    // -b takes the password from the command line instead of prompting; -c creates the file.
    if (RunTool("mosquitto_passwd", {"-b", "-c", "passwd", kUser, kPassword}, d, &out) != 0) {
        *why = "mosquitto_passwd failed:\n" + out;
        return false;
    }
    conf_ = dir_.file("mosquitto.conf");
    // Started by root, mosquitto would turn into its own user, who cannot
    // read the test's files: it stays the test's user.
    const passwd* me = getpwuid(getuid());
    std::string user = me ? std::string("user ") + me->pw_name + "\n" : "";
    // Start and Log read the broker's stderr, hence log_dest. Persistence goes to the test's
    // directory, so sessions outlive a Stop and Start.
    WriteFileBytes(conf_, user + "listener " + std::to_string(port_) + " 127.0.0.1\n" +
                              "cafile " + ca_ + "\ncertfile " + d + "/server.crt\nkeyfile " + d + "/server.key\n" +
                              "password_file " + d + "/passwd\nallow_anonymous false\n" +
                              "persistence true\npersistence_location " + d + "/\n" +
                              "log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\n"
                              "log_type information\nconnection_messages true\n"
                              // Small packets at once: without it a PUBLISH right behind a
                              // PUBACK waits for the bridge's delayed ACK (some 40 ms).
                              "set_tcp_nodelay true\n");
    return true;
}

bool TestBroker::Start(std::string* why) {
    // The old Process takes its output with it when replaced below, so the text is saved first.
    if (broker_) past_log_ += broker_->Stderr() + broker_->Stdout();
    // The new broker is launched before the old Process is released; one still running would hold
    // the port, so call Stop first.
    broker_ = std::make_unique<Process>(Where("mosquitto"), std::vector<std::string>{"-c", conf_}, dir_.path());
    if (!broker_->WaitForStderr("running", 10000)) {
        *why = "mosquitto did not start:\n" + broker_->Stderr();
        return false;
    }
    return true;
}

// Keeps broker_, so that Log and the next Start can still read its output. A paused broker acts on
// SIGTERM only after SIGCONT: call Resume before this.
void TestBroker::Stop() {
    if (!broker_) return;
    broker_->Signal(SIGTERM);
    broker_->Wait(10000);
}

// The kernel still accepts connections and buffers data for the stopped process, so clients meet
// silence rather than a closed connection.
void TestBroker::Pause() {
    if (broker_) broker_->Signal(SIGSTOP);
}

void TestBroker::Resume() {
    if (broker_) broker_->Signal(SIGCONT);
}

bool TestBroker::running() { return broker_ && broker_->Running(); }

std::string TestBroker::Log() { return past_log_ + (broker_ ? broker_->Stderr() + broker_->Stdout() : ""); }

std::vector<std::string> TestBroker::ClientArgs() const {
    return {"-h", "127.0.0.1", "-p", std::to_string(port_), "--cafile", ca_, "-u", kUser, "-P", kPassword};
}

std::string BridgeConf(const TestBroker& b, const std::string& spool_dir, const std::string& password_file,
                       const std::string& extra) {
    // An existing file is left alone, so a test can put a wrong password there beforehand.
    if (!PathExists(password_file)) {
        WriteFileBytes(password_file, std::string(TestBroker::kPassword) + "\n");
        chmod(password_file.c_str(), 0600);
    }
    return "# the test's bridge\nbroker = mqtts://127.0.0.1:" + std::to_string(b.port()) +
           "\nsite = site1\ntopic_prefix = plant/zarn\nca_file = " + b.ca() + "\nusername = " + TestBroker::kUser +
           "\npassword_file = " + password_file + "\nspool_dir = " + spool_dir +
           "\nretry_min_ms = 200\nretry_max_ms = 800\nconnect_timeout_ms = 3000\nkeepalive = 5\n"
           "status_interval_ms = 200\n" + extra;
}

// Gathers six bits a character and emits a byte once eight are there. "YQ==" gives 24 and 16, so
// acc is 1552 with 12 bits; shifted right by 4 that is 97, "a", and the last four bits are
// dropped.
std::string DecodeBase64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        size_t v = alphabet.find(c);
        if (v == std::string::npos) return "<bad base64>";
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// Finds the first "key": written without a space before the colon. A missing key and an empty
// string both give "".
std::string JsonField(const std::string& json, const std::string& key) {
    std::string k = "\"" + key + "\":";
    size_t at = json.find(k);
    if (at == std::string::npos) return "";
    at += k.size();
    if (at < json.size() && json[at] == '"') {
        // A backslash takes the next character along, so an escaped quote does not end the string.
        size_t end = at + 1;
        while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
        return json.substr(at + 1, end - at - 1);
    }
    size_t end = json.find_first_of(",}", at);
    return json.substr(at, end - at);
}
