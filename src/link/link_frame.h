// The bytes on the serial line: plain messages (text, CR) and frames
// (0x1E, text, CR, check byte, 0x1F), the NAK (0x15) both ways, the
// receive state machine that assembles what arrives, and the fetch through
// which the session takes a received message.
//
// A message longer than local_buffer_rx: once its stored bytes (text, CR,
// check, escape, end) would pass 355, it is dropped: not delivered, logged
// once, flag_error = 1 (so the next fetch answers with a NAK), and the rest
// of it is skipped up to its end (CR of a plain line; the trailer of a
// frame, consumed as a bad check) or up to the next start byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zarn::link {

// Control bytes of the link.
enum : unsigned char {
    LinkStart = 0x1E,
    LinkCr = 0x0D,
    LinkEscape = 0x1D,
    LinkEnd = 0x1F,
    LinkNak = 0x15,
};

enum EnumStatoRx : int {
    StatoNormale = 0,     // outside a frame
    StatoDopoStx = 1,     // after a start byte: receiving the text
    StatoDopoCr = 2,      // after the CR of a frame: the check byte comes next
    StatoDopoDle = 3,     // after the escape byte: the altered check byte comes next
    StatoDopoCrcOk = 4,   // the check matched: the end byte comes next
    StatoDopoCrcBad = 5,  // the check did not match: one more byte is swallowed
};

struct TipoStxRec {
    std::array<char, 1000> UltimoTxMsg;  // last text handed to puts_ser, unframed
    int8_t STX_Active;                   // 1: puts_ser frames what it sends
    int8_t STX_Mode;                     // configured: 1 framed only, 0 plain too
};
extern TipoStxRec StxRec;

extern std::array<char, 356> local_buffer_rx;  // the message being assembled
extern unsigned local_pointer_rx;              // where the next byte is stored
extern EnumStatoRx StatoRx;
extern uint8_t ucCrc;          // XOR of the text bytes of the frame being received
extern uint8_t flag_error;     // 1: the next fetch answers with a NAK
extern uint8_t flag_NACK;      // 1: a NAK came from the network controller
extern uint16_t AttivaTimerTimeoutBetweenChar;
extern uint16_t TimerTimeoutCharOn;  // inter-character time-out, 50 ms ticks; 0 stopped

inline constexpr int kRxBatch = 500;          // bytes per read from the port
inline constexpr uint16_t kRxCharTimeout = 16;  // ticks

// The first of the len bytes of text that no message may carry, or -1: a
// NUL, CR, NAK or start byte would end, split or disturb the frame it
// travelled in.
int LinkUnsafeByte(const char* text, size_t len);
int LinkUnsafeByte(const char* text);  // up to its terminator

// Sends one message, framed when StxRec.STX_Active is 1. Returns the last
// byte written. A text holding a byte that LinkUnsafeByte names is not sent
// (logged, 0 returned); the NAK alone, "\x15", is the link's own message.
unsigned puts_ser(const char* stringa);

// Fetch for the session: sends the pending NAK (then returns 0), notes a
// received NAK, and copies the waiting message into stringa (cut to size
// bytes with its terminator). Returns 1 when a message was copied, 0 when
// none was (stringa untouched).
int gets_ser(char* stringa, unsigned size = sizeof(local_buffer_rx));

// Entry points of the main window.
void RxInitState();        // WM_CREATE: StatoNormale, flag_error 0
void RxCommNotify();       // WM_COMMNOTIFY for idComDev with CN_EVENT
// WM_COMMNOTIFY with its parameters: ignores another port's id and flags
// other than CN_EVENT. Returns true when the event was this port's.
bool RxCommNotify(long id, long flags);
void RxCharTimeoutTick();  // first countdown of each 50 ms tick
void RxResetBuffer();      // receive buffer emptied (text empty, next byte at its start)

// Positions in the stream of bytes received since start-up: the end of the
// message being delivered, and the end of everything that has arrived so
// far (the rest of the batch under way and what waits in the port's queue).
uint64_t RxMessageEnd();
uint64_t RxArrivedEnd();
// Length of the text in local_buffer_rx (an ended text's is known without a
// scan).
size_t RxTextLength();

}  // namespace zarn::link
