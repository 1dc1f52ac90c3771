// The receive side of telnet (RFC 854) as a remote line takes it: the
// bytes from the server are decoded into line data and telnet events, and
// the data waits in a queue of a fixed bound. Decoding stops where the next
// data byte would not fit, so the queue never holds more than its bound
// whatever the server sends; the undecoded rest waits (and the socket is not
// read) until the port has taken some. Nothing is ever expanded: an option
// is only what the events report, the connection agrees to it or not.
#pragma once

#include <cstddef>
#include <string>

namespace platform::telnet {

enum : unsigned char {
    kSE = 240,
    kSB = 250,
    kWILL = 251,
    kWONT = 252,
    kDO = 253,
    kDONT = 254,
    kIAC = 255,
};
inline constexpr unsigned char kOptionBinary = 0;
inline constexpr unsigned char kOptionSga = 3;

// Longest subnegotiation payload taken; a longer one is bad input.
inline constexpr size_t kMaxSubnegotiation = 4096;

struct Event {
    enum Kind { Negotiation, Subnegotiation } kind = Negotiation;
    unsigned char verb = 0;    // WILL, WONT, DO or DONT (Negotiation)
    unsigned char option = 0;
    std::string payload;       // without IAC doubling (Subnegotiation)
};

class Input {
public:
    // telnet false: raw bytes, every one of them data.
    Input(bool telnet, size_t bound) : telnet_(telnet), bound_(bound) {}

    // Bytes the socket may give now: none while undecoded input waits or the
    // queue is full, so that the server is held back by TCP.
    size_t Room() const;
    // Bytes from the socket; decoded as far as the queue allows.
    void Put(const char* p, size_t n);
    // Takes up to n bytes of line data, then decodes more.
    size_t Take(char* buf, size_t n);
    // A new connection: decoding starts afresh; line data not yet taken stays.
    void Restart(bool telnet);
    // Drops the line data that waits (the undecoded rest stays, as bytes
    // still on their way would).
    void Clear();
    size_t Queued() const { return queue_.size() - queue_at_; }
    bool Full() const { return Queued() >= bound_; }
    // The next event, in stream order; decoding stops at each one until it
    // is taken, so that what it changes holds for the bytes after it.
    bool NextEvent(Event* e);
    // The stream stopped being telnet: nothing after it is decoded.
    bool bad() const { return !bad_why_.empty(); }
    const std::string& bad_why() const { return bad_why_; }

private:
    void Decode();
    void Fail(std::string why);

    enum State { Data, Iac, Verb, SubOption, Sub, SubIac } state_ = Data;
    bool telnet_;
    size_t bound_;
    std::string inbox_;      // from the socket, not decoded yet
    size_t inbox_at_ = 0;
    std::string queue_;      // line data; queue_at_ bytes of it taken
    size_t queue_at_ = 0;
    unsigned char verb_ = 0;
    Event sub_;
    bool has_event_ = false;
    Event event_;
    std::string bad_why_;
};

// The bytes of data for the socket, IAC doubled.
std::string Escape(const char* p, size_t n);
std::string Negotiation(unsigned char verb, unsigned char option);
std::string Subnegotiation(unsigned char option, const std::string& payload);

}  // namespace platform::telnet
