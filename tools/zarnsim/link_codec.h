// The bytes of the line as the network controller speaks them: frames
// (0x1E, text, CR, check, 0x1F) and plain messages (text, CR), the NAK, and
// a receiver that turns what the driver sends into messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

constexpr unsigned char kStart = 0x1E;
constexpr unsigned char kCr = 0x0D;
constexpr unsigned char kEscape = 0x1D;
constexpr unsigned char kEnd = 0x1F;
constexpr unsigned char kNak = 0x15;

// XOR of the text bytes (0 for an empty text).
uint8_t CheckByte(const std::string& text);
// True when the check byte travels escaped: 0x1D, then check OR 0x20.
bool CheckNeedsEscape(uint8_t c);
std::string EncodeFrame(const std::string& text);
std::string EncodePlain(const std::string& text);
std::string Encode(const std::string& text, bool framed);

// One thing received from the driver.
struct RxEvent {
    enum Kind {
        Message,  // a complete message with a good check (or a plain line)
        Nak,      // the driver's NAK (a message whose text is the one byte 0x15)
        Damaged,  // a frame with a wrong check, cut short, or a line the mode refuses
    } kind = Message;
    std::string text;  // Message: the text; Damaged: what was seen of it
    std::string raw;   // the bytes on the line that made this event
    bool framed = false;
    std::string why;   // Damaged: what was wrong
    // Damaged: the event ended at a frame's trailer (check or end byte) or at
    // a CR, so it stands for one whole transmission of the driver. A frame
    // cut short by a start byte does not: its rest may still arrive as a
    // second event, or the cut came from a duplicated start byte.
    bool whole = false;
};

// Receiver of the controller's side. In framed mode only frames count; a
// plain line there is reported as damaged (the driver answers a frame with a
// frame, so a plain line can only be a frame that lost its start byte). In
// plain mode both plain lines and frames are taken. A NAK is recognised by
// the message structure (a frame or line whose text is 0x15), not by the
// byte alone: a check byte may happen to be 0x15.
struct RxParser {
    bool framed_mode = true;

    enum State { Outside, InText, AfterCr, AfterEscape, CheckOk, Swallow } state = Outside;
    std::string text;   // text so far (frame) or line so far (outside)
    std::string raw;    // bytes of the current unit
    uint8_t crc = 0;
    bool after_damage = false;  // what follows belongs to a damaged frame

    // Feeds received bytes; appends the completed events.
    void Feed(const std::string& bytes, std::vector<RxEvent>& out);
    // Any unfinished unit is dropped (used after a time-out).
    void Reset();

private:
    void Emit(std::vector<RxEvent>& out, RxEvent::Kind kind, bool framed, const std::string& why);
};

// Longest line the receiver gathers outside a frame before dropping it.
constexpr size_t kMaxLine = 4096;

}  // namespace sim
