/*
 * Runs one MQTT client on a thread of its own and hands what happens to the main loop as queued
 * events, with a byte in a pipe as the wake-up. Run repeats RunOnce, one connection per call, with
 * a growing pause between. libmosquitto's callbacks run inside RunOnce's calls of mosquitto_loop;
 * they record state or post events, and OnMessage blocks there until Resolve or Stop answers.
 * Publish takes the connection number that events carry, so a late call cannot reach a newer
 * connection. mutex_ is not recursive: neither Post nor mosquitto_loop may be called with it held.
 */
#include "broker.h"

#include "util/tcp_connect.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <openssl/ssl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

int64_t NowMs() {
    using namespace std::chrono;
    // The steady clock keeps deadlines right when the system time is set.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string Where(const BridgeConfig& c) {
    return "broker " + c.host + ":" + std::to_string(c.port);
}

// Whether the broker's port takes a TCP connection at all, within
// timeout_ms. libmosquitto's non-blocking connect under TLS does not report
// a refused connection (it waits, readable, until our CONNACK deadline):
// this says it in words, and spares that wait.
bool Reachable(const std::string& host, int port, int timeout_ms, std::string* why) {
    addrinfo hints{}, *list = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) {
        *why = gai_strerror(rc);
        return false;
    }
    bool ok = false;
    // Addresses are tried in turn until one accepts. Each gets the full timeout_ms, so two silent
    // addresses at 10000 ms can take 20 s; *why keeps the last failure.
    for (addrinfo* a = list; a && !ok; a = a->ai_next) {
        int err = zarn::util::TryTcpConnect(*a, timeout_ms);
        if (err == 0)
            ok = true;
        else
            *why = err == ETIMEDOUT ? "no TCP connection within " + std::to_string(timeout_ms) + " ms" : std::strerror(err);
    }
    freeaddrinfo(list);
    return ok;
}

}  // namespace

Broker::~Broker() { Stop(); }

bool Broker::Start(const BridgeConfig& cfg, const std::string& will_topic, const std::string& will_payload,
                   std::string* why) {
    // These copies are made before the thread starts and not changed while it runs, so it reads
    // them without the lock.
    cfg_ = cfg;
    will_topic_ = will_topic;
    will_payload_ = will_payload;
    // Non-blocking at both ends: TakeEvents reads until the pipe is empty, and Post must not hang
    // on a full one.
    if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        *why = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    mosquitto_lib_init();
    thread_ = std::thread([this] { Run(); });
    return true;
}

void Broker::Stop() {
    // Not started, or already stopped: this makes a second Stop, such as the destructor's, do
    // nothing.
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        // Frees an OnMessage that is still waiting; without it the join below would never return.
        // The message counts as not taken.
        if (held_ == Waiting) held_ = NotTaken;
    }
    wake_.notify_all();
    thread_.join();
    mosquitto_lib_cleanup();
    // The pipe closes only after the join, since the thread may post events until then.
    close(pipe_[0]);
    close(pipe_[1]);
    pipe_[0] = pipe_[1] = -1;
}

void Broker::Post(BrokerEvent e) {
    {
        // The event is queued before the byte is written, so a reader woken by the byte finds it.
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(e));
    }
    char c = 1;
    if (write(pipe_[1], &c, 1) < 0) {
        // Full pipe: the main loop is already woken.
    }
}

std::deque<BrokerEvent> Broker::TakeEvents() {
    char buf[256];
    // The pipe is emptied before the queue is taken. An event posted in between leaves its byte
    // behind, at worst for one empty wake-up; the other order could swallow the byte of an event
    // still queued.
    while (read(pipe_[0], buf, sizeof buf) > 0) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::deque<BrokerEvent> out;
    out.swap(events_);
    return out;
}

int Broker::Publish(uint64_t connection, const std::string& topic, const std::string& payload, bool retain) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Holding mutex_ over the whole call also keeps RunOnce from destroying the client in the
    // middle of it.
    if (!mosq_ || !connected_ || connection != connection_ || dropped_) return -1;
    int mid = 0;
    int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), int(payload.size()), payload.data(), 1, retain);
    return rc == MOSQ_ERR_SUCCESS ? mid : -1;
}

void Broker::Resolve(bool taken) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only a waiting message can be answered, so an answer that comes after Stop has decided
        // changes nothing.
        if (held_ == Waiting) held_ = taken ? Taken : NotTaken;
    }
    wake_.notify_all();
}

void Broker::RetryNow() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        retry_now_ = true;
    }
    wake_.notify_all();
}

void Broker::Wait(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition looks at the flags first, so a RetryNow made before the wait is not lost: it
    // ends the next wait at once.
    wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_ || retry_now_; });
    retry_now_ = false;
}

void Broker::OnConnect(mosquitto* mosq, void* self, int rc) {
    Broker* b = static_cast<Broker*>(self);
    // Messages for the terminals, at QoS 1; the session is kept by the broker.
    if (rc == 0) mosquitto_subscribe(mosq, nullptr, b->cfg_.Topic("terminal/+/tx").c_str(), 1);
    // Only the outcome is noted here; RunOnce turns it into an event or a reason after
    // mosquitto_loop returns.
    std::lock_guard<std::mutex> lock(b->mutex_);
    if (rc == 0)
        b->connected_ = true;
    else
        b->refused_ = rc;
}

void Broker::OnPublish(mosquitto*, void* self, int mid) {
    Broker* b = static_cast<Broker*>(self);
    BrokerEvent e;
    e.kind = BrokerEvent::PubAck;
    e.mid = mid;
    {
        std::lock_guard<std::mutex> lock(b->mutex_);
        // Each connection has a new client object whose message ids start afresh, so mid means
        // something only together with the connection number.
        e.connection = b->connection_;
    }
    b->Post(std::move(e));
}

// Runs on the client's thread inside its read: the PUBACK is queued, not
// yet written. Waits for the main loop's answer.
void Broker::OnMessage(mosquitto* mosq, void* self, const mosquitto_message* m) {
    Broker* b = static_cast<Broker*>(self);
    BrokerEvent e;
    e.kind = BrokerEvent::Message;
    e.text = m->topic ? m->topic : "";
    e.payload.assign(static_cast<const char*>(m->payload), size_t(m->payloadlen));
    std::unique_lock<std::mutex> lock(b->mutex_);
    // One read can bring several messages. After a refusal or a stop the later ones are not
    // offered, and the socket is shut down before their PUBACK can go out.
    if (b->dropped_ || b->stop_) {
        shutdown(mosquitto_socket(mosq), SHUT_RDWR);
        return;
    }
    e.connection = b->connection_;
    // Set before the event is posted: Resolve ignores every other state, so an early answer would
    // be lost and the wait below would hang.
    b->held_ = Waiting;
    lock.unlock();
    b->Post(std::move(e));
    lock.lock();
    // The wait has no time limit and holds up the whole client, keep-alive included, until Resolve
    // or Stop is called.
    b->wake_.wait(lock, [b] { return b->held_ != Waiting; });
    bool taken = b->held_ == Taken;
    b->held_ = None;
    if (!taken) {
        // The PUBACK must never leave: no more writes on this socket.
        b->dropped_ = true;
        shutdown(mosquitto_socket(mosq), SHUT_RDWR);
    }
}

void Broker::OnLog(mosquitto*, void* self, int level, const char* text) {
    if (!(level & MOSQ_LOG_ERR) || !text) return;
    Broker* b = static_cast<Broker*>(self);
    std::lock_guard<std::mutex> lock(b->mutex_);
    b->last_error_ = text;
}

void Broker::Run() {
    int delay = cfg_.retry_min_ms;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
        }
        bool was_connected = RunOnce();
        if (was_connected) delay = cfg_.retry_min_ms;
        Wait(delay);
        // With the defaults the pauses are 1000, 2000, 4000, 8000, 16000 and then 30000 ms; an
        // accepted connection starts them over.
        delay = std::min(delay * 2, cfg_.retry_max_ms);
    }
}

// One connection from its start to its end; true when it was accepted.
bool Broker::RunOnce() {
    // false asks for a session that is not clean: the broker keeps the subscription and
    // undelivered messages under client_id, so that id must stay the same between runs.
    mosquitto* mosq = mosquitto_new(cfg_.client_id.c_str(), false, this);
    BrokerEvent end;
    end.kind = BrokerEvent::Failed;
    if (!mosq) {
        end.text = std::string("cannot make an MQTT client: ") + std::strerror(errno);
        Post(end);
        return false;
    }
    mosquitto_threaded_set(mosq, true);
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(mosq, OnConnect);
    mosquitto_publish_callback_set(mosq, OnPublish);
    mosquitto_message_callback_set(mosq, OnMessage);
    mosquitto_log_callback_set(mosq, OnLog);
    // The will travels in the CONNECT packet, so it has to be set before connecting. It is
    // retained, for subscribers that come later.
    mosquitto_will_set(mosq, will_topic_.c_str(), int(will_payload_.size()), will_payload_.data(), 1, true);
    if (!cfg_.username.empty())
        mosquitto_username_pw_set(mosq, cfg_.username.c_str(), cfg_.password_file.empty() ? nullptr : cfg_.password.c_str());
    int rc = MOSQ_ERR_SUCCESS;
    if (cfg_.tls) {
        rc = mosquitto_tls_set(mosq, cfg_.ca_file.c_str(), nullptr, cfg_.cert_file.empty() ? nullptr : cfg_.cert_file.c_str(),
                               cfg_.key_file.empty() ? nullptr : cfg_.key_file.c_str(), nullptr);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq, SSL_VERIFY_PEER, "tlsv1.2", nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            end.text = "TLS files refused (ca_file " + cfg_.ca_file + "): " + mosquitto_strerror(rc);
            mosquitto_destroy(mosq);
            Post(end);
            return false;
        }
    }
    {
        // State of the previous connection is cleared before a callback of the new one can run.
        // connected_ stays false until the CONNACK, so Publish refuses until then.
        std::lock_guard<std::mutex> lock(mutex_);
        mosq_ = mosq;
        connection_++;
        connected_ = false;
        refused_ = -1;
        dropped_ = false;
        last_error_.clear();
        end.connection = connection_;
    }
    bool accepted = false, told = false;
    std::string reason, why;
    if (!Reachable(cfg_.host, cfg_.port, cfg_.connect_timeout_ms, &why)) {
        reason = "cannot reach " + Where(cfg_) + ": " + why;
        // Keeps the test below from replacing the reason just found; with a reason set, the loop
        // is skipped too.
        rc = MOSQ_ERR_SUCCESS;
    } else {
        rc = mosquitto_connect_async(mosq, cfg_.host.c_str(), cfg_.port, cfg_.keepalive_s);
    }
    // Counted from here, so the time spent in Reachable does not shorten the wait for the CONNACK.
    int64_t deadline = NowMs() + cfg_.connect_timeout_ms;
    if (rc != MOSQ_ERR_SUCCESS)
        reason = "cannot reach " + Where(cfg_) + ": " +
                 (rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc));
    while (reason.empty()) {
        // Called without the lock, because the callbacks take it. The 100 ms limit lets a quiet
        // connection notice stop_ soon.
        rc = mosquitto_loop(mosq, 100, 1);
        std::unique_lock<std::mutex> lock(mutex_);
        if (stop_) break;
        if (connected_ && !told) {
            // told limits this to one event per connection, and accepted is what Run uses to reset
            // its delay.
            told = accepted = true;
            BrokerEvent e;
            e.kind = BrokerEvent::Connected;
            e.connection = connection_;
            lock.unlock();
            Post(e);
            lock.lock();
        }
        if (refused_ >= 0) {
            // Checked before rc: a broker closes the socket after refusing, and the plain
            // connection error would hide the cause.
            reason = Where(cfg_) + " refused the connection: " + mosquitto_connack_string(refused_);
            if (refused_ == 4 || refused_ == 5) reason += " (check username and password_file)";
        } else if (rc != MOSQ_ERR_SUCCESS && !dropped_) {
            std::string detail = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
            if (rc == MOSQ_ERR_TLS || (!last_error_.empty() && !accepted)) {
                detail = last_error_.empty() ? detail : last_error_;
                reason = "TLS with " + Where(cfg_) + " failed: " + detail + " (check ca_file " + cfg_.ca_file + ")";
            } else if (!accepted) {
                reason = "cannot reach " + Where(cfg_) + ": " + detail;
            } else {
                reason = "connection to " + Where(cfg_) + " lost: " + detail;
            }
        } else if (rc != MOSQ_ERR_SUCCESS) {
            // The error comes from OnMessage's own shutdown of the socket, so it is reported as a
            // deliberate end and marked held.
            reason = "connection to " + Where(cfg_) + " ended: the driver did not take a message, the broker keeps it";
            end.held = true;
        } else if (!accepted && NowMs() > deadline) {
            reason = Where(cfg_) + " does not answer: no CONNACK within " + std::to_string(cfg_.connect_timeout_ms) +
                     " ms";
        }
    }
    bool stopping;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping = stop_;
    }
    if (stopping && accepted) {
        // A clean end: what is queued (the presence's last word) goes out first.
        mosquitto_disconnect(mosq);
        // mosquitto_loop fails once the connection has closed, which normally ends this before the
        // 2 s are over.
        int64_t until = NowMs() + 2000;
        while (NowMs() < until && mosquitto_loop(mosq, 100, 1) == MOSQ_ERR_SUCCESS) {
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Cleared under the lock before the client is destroyed, so Publish cannot use a freed
        // object.
        mosq_ = nullptr;
        connected_ = false;
    }
    mosquitto_destroy(mosq);
    // After Stop no closing event is posted; the caller asked for the end.
    if (!stopping) {
        end.kind = accepted ? BrokerEvent::Lost : BrokerEvent::Failed;
        end.text = reason;
        Post(end);
    }
    return accepted;
}
