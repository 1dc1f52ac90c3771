// The COM-PORT option of telnet (RFC 2217) as this driver speaks it to a
// serial device server: the subnegotiations that carry a port's settings,
// the server's answers to them, and its line-state notifications.
// Payloads here are the bytes between IAC SB COM-PORT-OPTION and IAC SE,
// without IAC doubling (the telnet layer adds and removes it).
#pragma once

#include "platform/serial/comm.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform::rfc2217 {

inline constexpr unsigned char kOption = 44;  // COM-PORT-OPTION

// Client-to-server commands; the server answers each with the code + 100.
enum : unsigned char {
    kSetBaudRate = 1,
    kSetDataSize = 2,
    kSetParity = 3,
    kSetStopSize = 4,
    kSetControl = 5,
    kNotifyLineState = 6,
    kNotifyModemState = 7,
    kFlowControlSuspend = 8,
    kFlowControlResume = 9,
    kSetLineStateMask = 10,
    kSetModemStateMask = 11,
    kPurgeData = 12,
    kServerOffset = 100,
};

// SET-CONTROL values for the flow control of both directions.
enum : unsigned char { kControlNoFlow = 1, kControlHardwareFlow = 3 };
// PURGE-DATA: the server's receive buffer (bytes from the line not yet sent to us).
inline constexpr unsigned char kPurgeReceive = 1;

// Line-state bits of NOTIFY-LINESTATE that are line faults.
enum : unsigned char {
    kLineOverrun = 0x02,
    kLineParity = 0x04,
    kLineFraming = 0x08,
    kLineBreak = 0x10,
};
inline constexpr unsigned char kLineFaults = kLineOverrun | kLineParity | kLineFraming | kLineBreak;

// One setting sent to the server and the value it must answer with.
struct Setting {
    unsigned char command = 0;
    uint32_t value = 0;        // as sent (baud rate, or the one-byte code)
    std::string payload;       // command and value, ready for the subnegotiation
};

// The settings of dcb, in the order they are sent.
std::vector<Setting> SettingsFor(const DCB& dcb);
// SET-LINESTATE-MASK for the line faults, SET-MODEMSTATE-MASK for none.
std::string LineStateMaskPayload();
std::string ModemStateMaskPayload();
std::string PurgeReceivePayload();

// A subnegotiation from the server, taken apart.
struct Answer {
    enum Kind { Setting, LineState, ModemState, Signature, Other, Malformed } kind = Other;
    unsigned char command = 0;  // the client command it answers (code - 100)
    uint32_t value = 0;
};
Answer ParseAnswer(const unsigned char* payload, size_t n);

// The error-word bits (CE_) of a line-state byte.
unsigned ErrorBits(unsigned char line_state);

// Readable name of a setting command, and its value as text ("9600", "7",
// "even", ...), for the log.
const char* SettingName(unsigned char command);
std::string ValueText(unsigned char command, uint32_t value);

}  // namespace platform::rfc2217
