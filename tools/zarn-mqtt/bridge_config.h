// zarn-mqtt's configuration file: "key = value" lines, '#' starts a comment.
#pragma once

#include <string>

struct BridgeConfig {
    std::string broker_url;  // as written, for the log
    bool tls = true;         // mqtts:// (the default); mqtt:// is plain TCP
    std::string host;
    int port = 8883;
    std::string client_id;
    std::string topic_prefix = "zarn";
    std::string site;
    std::string ca_file, cert_file, key_file;
    std::string username;
    std::string password;  // read from password_file, never from the file itself
    std::string password_file;
    std::string service = "zarnuser";  // the PC application's name (ZARNUSER of config.neb)
    std::string spool_dir = "mqtt-spool";
    std::string status_file = "zarnsts.tmp";
    int status_interval_ms = 2000;
    int keepalive_s = 30;
    int connect_timeout_ms = 10000;
    int retry_min_ms = 1000;
    int retry_max_ms = 30000;
    int dde_timeout_ms = 10000;

    std::string Topic(const std::string& rest) const { return topic_prefix + "/" + site + "/" + rest; }
};

// Reads and checks path. False with one line saying what is wrong.
bool ReadBridgeConfig(const std::string& path, BridgeConfig* cfg, std::string* why);
