/*
 * Translates between the driver's port settings and the byte payloads of RFC 2217, and holds no
 * state. Going out, a DCB becomes a list of commands, each kept with the value the server should
 * confirm. Coming in, a payload is checked for length and sorted by kind, and a line-state byte is
 * turned into CE_ bits. The text helpers put commands and values into words for the log.
 */
#include "platform/serial/rfc2217.h"

namespace platform::rfc2217 {
namespace {

std::string OneByte(unsigned char command, unsigned char value) { return std::string{char(command), char(value)}; }

Setting Make(unsigned char command, unsigned char value) { return {command, value, OneByte(command, value)}; }

// The protocol numbers parity from 1 (none); an unknown parity is sent as none too.
unsigned char ParityCode(uint8_t parity) {
    switch (parity) {
    case ODDPARITY: return 2;
    case EVENPARITY: return 3;
    case MARKPARITY: return 4;
    case SPACEPARITY: return 5;
    default: return 1;
    }
}

}  // namespace

std::vector<Setting> SettingsFor(const DCB& dcb) {
    std::vector<Setting> s;
    Setting baud{kSetBaudRate, dcb.BaudRate, std::string(1, char(kSetBaudRate))};
    // Most significant byte first, as the protocol wants it: 9600 is 0x2580, so the payload
    // becomes 01 00 00 25 80.
    for (int shift = 24; shift >= 0; shift -= 8) baud.payload += char((dcb.BaudRate >> shift) & 0xFF);
    s.push_back(baud);
    s.push_back(Make(kSetDataSize, dcb.ByteSize));
    s.push_back(Make(kSetParity, ParityCode(dcb.Parity)));
    s.push_back(Make(kSetStopSize, dcb.StopBits == TWOSTOPBITS ? 2 : 1));
    s.push_back(Make(kSetControl, dcb.fRtsflow ? kControlHardwareFlow : kControlNoFlow));
    return s;
}

std::string LineStateMaskPayload() { return OneByte(kSetLineStateMask, kLineFaults); }
// An empty mask asks the server for no modem-state notifications.
std::string ModemStateMaskPayload() { return OneByte(kSetModemStateMask, 0); }
std::string PurgeReceivePayload() { return OneByte(kPurgeData, kPurgeReceive); }

// Example: 65 00 00 25 80 (hex) starts with 101, so the command is 1, five bytes are wanted and
// the value is 9600.
Answer ParseAnswer(const unsigned char* p, size_t n) {
    Answer a;
    if (n < 1) {
        a.kind = Answer::Malformed;
        return a;
    }
    // A SIGNATURE, with or without its text: the server's (100) or an echo
    // of the client's code (0). Nothing to act on.
    if (p[0] == kServerOffset || p[0] == 0) {
        a.kind = Answer::Signature;
        return a;
    }
    // Servers answer with the code + 100; a few old ones echo the client's code.
    unsigned char code = p[0] > kServerOffset ? (unsigned char)(p[0] - kServerOffset) : p[0];
    a.command = code;
    // Length with the command byte: four value bytes for a baud rate, none for suspend and resume,
    // one for the rest.
    size_t want = code == kSetBaudRate ? 5 : (code == kFlowControlSuspend || code == kFlowControlResume) ? 1 : 2;
    if (code < kSetBaudRate || code > kPurgeData) {
        a.kind = Answer::Malformed;
        return a;
    }
    // Must come before the value is read, since the reads below rely on the exact length.
    if (n != want) {
        a.kind = Answer::Malformed;
        return a;
    }
    if (n == 1)
        a.value = 0;
    else if (code == kSetBaudRate)
        a.value = uint32_t(p[1]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 8 | uint32_t(p[4]);
    else
        a.value = p[1];
    switch (code) {
    case kSetBaudRate:
    case kSetDataSize:
    case kSetParity:
    case kSetStopSize:
    case kSetControl: a.kind = Answer::Setting; break;
    case kNotifyLineState: a.kind = Answer::LineState; break;
    case kNotifyModemState: a.kind = Answer::ModemState; break;
    // Suspend, resume and the answers to masks and purge end here: well formed, but neither a
    // setting nor a notification.
    default: a.kind = Answer::Other; break;
    }
    return a;
}

// Several faults may come in one byte: 0x0A gives CE_OVERRUN and CE_FRAME. Bits outside
// kLineFaults add nothing.
unsigned ErrorBits(unsigned char s) {
    unsigned e = 0;
    if (s & kLineOverrun) e |= CE_OVERRUN;
    if (s & kLineParity) e |= CE_RXPARITY;
    if (s & kLineFraming) e |= CE_FRAME;
    if (s & kLineBreak) e |= CE_BREAK;
    return e;
}

const char* SettingName(unsigned char command) {
    switch (command) {
    case kSetBaudRate: return "velocita'";
    case kSetDataSize: return "bit di dati";
    case kSetParity: return "parita'";
    case kSetStopSize: return "bit di stop";
    case kSetControl: return "controllo di flusso";
    default: return "impostazione";
    }
}

std::string ValueText(unsigned char command, uint32_t value) {
    if (command == kSetParity) {
        // Indexed by the codes of ParityCode, so the two must change together; 0 is no parity code
        // and shows as "?".
        static const char* names[] = {"?", "n", "o", "e", "m", "s"};
        return value <= 5 ? names[value] : std::to_string(value);
    }
    // SettingsFor sends only 1 or 2, but a server may answer 3.
    if (command == kSetStopSize && value == 3) return "1.5";
    if (command == kSetControl) {
        if (value == kControlNoFlow) return "nessuno";
        if (value == 2) return "XON/XOFF";
        if (value == kControlHardwareFlow) return "RTS/CTS";
    }
    return std::to_string(value);
}

}  // namespace platform::rfc2217
