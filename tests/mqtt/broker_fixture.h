// Debian's mosquitto broker for a test: a free loopback port, TLS with a
// test CA made by openssl, a password file, persistence, and the broker's
// log; and the bridge and clients of the test's own around it.
#pragma once

#include "support/process.h"
#include "support/temp_dir.h"

#include <memory>
#include <string>
#include <vector>

// Whether mosquitto, its clients and openssl are installed; else why not.
bool MqttToolsInstalled(std::string* missing);

class TestBroker {
public:
    static constexpr const char* kUser = "bridge";
    static constexpr const char* kPassword = "Zarn-test-9f3k";

    // Makes the CA, the broker's certificate, a second unrelated CA and the
    // password file. False with a reason.
    bool Setup(std::string* why);
    bool Start(std::string* why);
    void Stop();  // SIGTERM: the broker saves its sessions
    // SIGSTOP and SIGCONT: a broker that takes nothing in for a while.
    void Pause();
    void Resume();
    bool running();

    int port() const { return port_; }
    const std::string& ca() const { return ca_; }
    const std::string& wrong_ca() const { return wrong_ca_; }
    std::string dir() const { return dir_.path(); }
    // Everything the broker logged, over all its starts.
    std::string Log();
    // Arguments that reach this broker for mosquitto_sub and mosquitto_pub.
    std::vector<std::string> ClientArgs() const;

private:
    TempDir dir_;
    int port_ = 0;
    std::string ca_, wrong_ca_, conf_;
    std::unique_ptr<Process> broker_;
    std::string past_log_;
};

// A loopback TCP port nobody listens on now.
int FreePort();

// Runs a program to its end; its exit code (-1 on time-out), output in *out.
int RunTool(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
            std::string* out, int timeout_ms = 20000);

// The bridge's configuration for a broker, with overrides appended.
std::string BridgeConf(const TestBroker& b, const std::string& spool_dir, const std::string& password_file,
                       const std::string& extra);

// Decodes base64 (the test's own reading of "data").
std::string DecodeBase64(const std::string& text);
// The value of "key" in a flat JSON object: a number, true/false, or a
// string's raw text between its quotes.
std::string JsonField(const std::string& json, const std::string& key);
