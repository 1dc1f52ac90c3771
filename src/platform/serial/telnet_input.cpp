/*
 * Separates a telnet byte stream into line data and protocol events, or passes it through
 * unchanged on a raw line. Received bytes enter an inbox, and a state machine that survives split
 * reads moves data to a bounded queue and commands to a single event slot. Decoding pauses when
 * the queue is full or an event is waiting, and resumes as the caller takes either. A protocol
 * error stops it until Restart.
 */
#include "platform/serial/telnet_input.h"

#include <algorithm>
#include <cstring>

namespace platform::telnet {

size_t Input::Room() const {
    // Nothing more is accepted while undecoded bytes remain, which keeps the inbox small. Decoding
    // never yields more data than it consumed, so a Put of up to Room() bytes fits the queue.
    if (bad() || inbox_at_ < inbox_.size() || Full()) return 0;
    return bound_ - Queued();
}

void Input::Put(const char* p, size_t n) {
    if (bad()) return;
    if (inbox_at_ == inbox_.size()) {
        inbox_.clear();
        inbox_at_ = 0;
    }
    inbox_.append(p, n);
    Decode();
}

size_t Input::Take(char* buf, size_t n) {
    size_t k = std::min(n, Queued());
    std::memcpy(buf, queue_.data() + queue_at_, k);
    queue_at_ += k;
    // Taken bytes are erased only when the queue is empty or bound_ of them have piled up, which
    // saves moving the rest on every small read.
    if (queue_at_ == queue_.size() || queue_at_ >= bound_) {
        queue_.erase(0, queue_at_);
        queue_at_ = 0;
    }
    Decode();
    return k;
}

// The queue is left alone: data decoded before a reconnect can still be read.
void Input::Restart(bool telnet) {
    telnet_ = telnet;
    state_ = Data;
    inbox_.clear();
    inbox_at_ = 0;
    sub_ = Event{};
    has_event_ = false;
    bad_why_.clear();
}

void Input::Clear() {
    queue_.clear();
    queue_at_ = 0;
    Decode();
}

bool Input::NextEvent(Event* e) {
    // With the slot empty, a further event may still lie undecoded in the inbox.
    if (!has_event_) Decode();
    if (!has_event_) return false;
    *e = std::move(event_);
    has_event_ = false;
    return true;
}

void Input::Fail(std::string why) {
    bad_why_ = std::move(why);
    inbox_.clear();
    inbox_at_ = 0;
}

void Input::Decode() {
    while (!bad() && !has_event_ && inbox_at_ < inbox_.size()) {
        unsigned char c = (unsigned char)inbox_[inbox_at_];
        // A doubled IAC is one data byte of 255. On a raw line every byte is data.
        bool data = !telnet_ || (state_ == Data && c != kIAC) || (state_ == Iac && c == kIAC);
        // Returns before the byte is consumed and with state_ unchanged, so the second half of a
        // doubled IAC is still recognised later.
        if (data && Full()) return;  // the rest waits for room
        ++inbox_at_;
        if (data) {
            queue_ += char(c);
            state_ = Data;
            continue;
        }
        switch (state_) {
        case Data: state_ = Iac; break;
        case Iac:
            if (c >= kWILL && c <= kDONT) {
                verb_ = c;
                state_ = Verb;
            } else if (c == kSB) {
                state_ = SubOption;
            } else if (c > kSE && c < kSB) {
                state_ = Data;  // NOP, GA and the like: nothing for a line
            } else {
                // SE outside a subnegotiation, or no telnet command at all.
                Fail("comando IAC " + std::to_string(c));
            }
            break;
        case Verb:
            // A verb and its option complete a negotiation; the loop then stops until NextEvent
            // has emptied the slot.
            event_ = Event{Event::Negotiation, verb_, c, {}};
            has_event_ = true;
            state_ = Data;
            break;
        case SubOption:
            sub_ = Event{Event::Subnegotiation, 0, c, {}};
            state_ = Sub;
            break;
        case Sub:
            if (c == kIAC) {
                state_ = SubIac;
            } else if (sub_.payload.size() >= kMaxSubnegotiation) {
                Fail("sottonegoziazione oltre " + std::to_string(kMaxSubnegotiation) + " byte");
            } else {
                sub_.payload += char(c);
            }
            break;
        case SubIac:
            if (c == kSE) {
                event_ = std::move(sub_);
                has_event_ = true;
                sub_ = Event{};
                state_ = Data;
            } else if (c == kIAC) {
                if (sub_.payload.size() >= kMaxSubnegotiation)
                    Fail("sottonegoziazione oltre " + std::to_string(kMaxSubnegotiation) + " byte");
                else
                    sub_.payload += char(kIAC);
                state_ = Sub;
            } else {
                Fail("comando IAC " + std::to_string(c) + " in una sottonegoziazione");
            }
            break;
        }
    }
}

std::string Escape(const char* p, size_t n) {
    std::string s;
    s.reserve(n + n / 16);
    for (size_t i = 0; i < n; ++i) {
        s += p[i];
        if ((unsigned char)p[i] == kIAC) s += char(kIAC);
    }
    return s;
}

std::string Negotiation(unsigned char verb, unsigned char option) {
    return std::string{char(kIAC), char(verb), char(option)};
}

// Only the payload is escaped; the framing IACs must stay single. A baud rate of 65280 (00 00 FF
// 00) goes out as 00 00 FF FF 00.
std::string Subnegotiation(unsigned char option, const std::string& payload) {
    return std::string{char(kIAC), char(kSB), char(option)} + Escape(payload.data(), payload.size()) +
           std::string{char(kIAC), char(kSE)};
}

}  // namespace platform::telnet
