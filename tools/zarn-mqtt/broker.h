// The MQTT side: one libmosquitto client on a thread of its own, which
// connects, retries and reports to the main loop through a pipe. Each
// connection is a fresh client object, so nothing is resent behind the
// bridge's back: after a reconnection the bridge itself publishes again
// what the broker has not acknowledged.
//
// A message from the broker is held inside libmosquitto's message callback
// until the main loop says the driver has taken it (Resolve). The client
// runs in threaded mode, where the PUBACK that libmosquitto queues before
// the callback is written only by the client's own loop, after the
// callback returns: so the broker is acknowledged only once the driver has
// the message. A message not taken closes the socket first, and the broker
// delivers it again on the next connection (a persistent session).
#pragma once

#include "bridge_config.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

struct mosquitto;

struct BrokerEvent {
    enum Kind { Connected, Failed, Lost, PubAck, Message } kind = Failed;
    uint64_t connection = 0;  // which connection it belongs to
    int mid = 0;              // PubAck
    std::string text;         // Failed, Lost: the reason; Message: the topic
    std::string payload;      // Message
    bool held = false;        // Lost: ended so that the broker keeps a message the driver did not take
};

class Broker {
public:
    ~Broker();
    // Starts the thread; will_* is the presence set when the bridge vanishes.
    bool Start(const BridgeConfig& cfg, const std::string& will_topic, const std::string& will_payload,
               std::string* why);
    // Ends the connection (DISCONNECT after what is queued, within 2 s) and the thread.
    void Stop();

    int event_fd() const { return pipe_[0]; }
    // The events since the last call, in order.
    std::deque<BrokerEvent> TakeEvents();

    // QoS 1 publication on the current connection: its message id, or -1
    // when there is no connection (or it is not the one given).
    int Publish(uint64_t connection, const std::string& topic, const std::string& payload, bool retain);
    // The answer for the Message event waiting in the client: taken (the
    // PUBACK may go) or not (the broker keeps it).
    void Resolve(bool taken);
    // Ends the wait before the next attempt (the driver is back).
    void RetryNow();

private:
    void Run();
    bool RunOnce();
    void Post(BrokerEvent e);
    void Wait(int ms);
    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnPublish(mosquitto*, void* self, int mid);
    static void OnMessage(mosquitto*, void* self, const struct mosquitto_message* m);
    static void OnLog(mosquitto*, void* self, int level, const char* text);

    BridgeConfig cfg_;
    std::string will_topic_, will_payload_;
    int pipe_[2] = {-1, -1};
    std::thread thread_;

    std::mutex mutex_;  // guards everything below
    std::condition_variable wake_;
    bool stop_ = false;
    bool retry_now_ = false;
    mosquitto* mosq_ = nullptr;
    uint64_t connection_ = 0;
    bool connected_ = false;
    int refused_ = -1;    // CONNACK's refusal code, -1 none
    bool dropped_ = false;  // a message was not taken: this connection must end
    enum { None, Waiting, Taken, NotTaken } held_ = None;
    std::string last_error_;  // libmosquitto's last error log line
    std::deque<BrokerEvent> events_;
};
