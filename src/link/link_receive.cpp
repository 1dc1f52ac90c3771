// The receive side of the link: each serial notification reads one batch
// and runs it through the state machine, delivering every complete message
// to the main window at once (the session's replies go out from inside the
// delivery, before the rest of the batch is looked at).
#include "link/link_frame.h"

#include "link/serial_driver.h"
#include "platform/serial/comm.h"
#include "core/log_print.h"
#include "core/main_window.h"
#include "core/shared_buffers.h"
#include "core/string_table.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace zarn::link {

std::array<char, 356> local_buffer_rx{};
unsigned local_pointer_rx = 0;
EnumStatoRx StatoRx = StatoNormale;
uint8_t ucCrc = 0;
uint16_t AttivaTimerTimeoutBetweenChar = 0;
uint16_t TimerTimeoutCharOn = 0;

// Room for stored bytes; the last place is kept for the terminator.
static constexpr unsigned kRxStoreLimit = sizeof(local_buffer_rx) - 1;

// The message being received has outgrown local_buffer_rx: its remaining
// bytes are not stored, and it will not be delivered.
static bool rx_too_long = false;
// Length of the text the last CR ended.
static unsigned rx_text_len = 0;
// A CR ended a text since the buffer was last emptied. Only such a text is
// delivered: a frame's tail after the time-out must not run on into the
// bytes an earlier message left in the buffer.
static bool rx_text_ended = false;
static bool in_handler = false;
// Stream positions: bytes of the batches before this one, this batch's
// length and how far into it the machine is.
static uint64_t rx_read_before = 0;
static unsigned rx_batch_len = 0, rx_batch_at = 0;

uint64_t RxMessageEnd() { return rx_read_before + rx_batch_at; }

uint64_t RxArrivedEnd() {
    int waiting = idComDev >= 0 ? platform::CommInQueue(idComDev) : 0;
    return rx_read_before + rx_batch_len + unsigned(waiting > 0 ? waiting : 0);
}

void RxResetBuffer() {
    local_pointer_rx = 0;
    local_buffer_rx[0] = 0;
    rx_too_long = false;
    rx_text_len = 0;
    rx_text_ended = false;
}

void RxInitState() {
    StatoRx = StatoNormale;
    flag_error = 0;
}

static void LogError(int priority) { core::LogLine(priority, core::buffer_print_error.data()); }

static void Store(unsigned char b) {
    if (local_pointer_rx < kRxStoreLimit) {
        local_buffer_rx[local_pointer_rx++] = char(b);
        return;
    }
    if (rx_too_long) return;
    rx_too_long = true;
    flag_error = 1;
    std::snprintf(core::buffer_print_error.data(), core::buffer_print_error.size(),
                  "Messaggio ricevuto troppo lungo (oltre %u byte): scartato", kRxStoreLimit);
    LogError(LOG_WARNING);
}

static void Restart() {
    StatoRx = StatoDopoStx;
    ucCrc = 0;
    RxResetBuffer();
    StxRec.STX_Active = 1;
}

// The CR just stored ends the text.
static void TerminateText() {
    if (rx_too_long || local_pointer_rx == 0) return;
    local_buffer_rx[local_pointer_rx - 1] = 0;
    rx_text_len = local_pointer_rx - 1;
    rx_text_ended = true;
}

// A text never holds a NUL byte: one that does came garbled, and only its
// head would reach the session. It is dropped and answered with a NAK.
static bool TextHasNul() { return rx_text_ended && std::strlen(local_buffer_rx.data()) != rx_text_len; }

size_t RxTextLength() { return rx_text_ended ? rx_text_len : std::strlen(local_buffer_rx.data()); }

static void Deliver(bool last_of_batch) {
    if (!rx_too_long && TextHasNul()) {
        flag_error = 1;
        std::snprintf(core::buffer_print_error.data(), core::buffer_print_error.size(),
                      "Messaggio ricevuto con un byte nullo: scartato");
        LogError(LOG_WARNING);
    } else if (!rx_too_long && rx_text_ended && local_buffer_rx[0] != 0) {
        core::SendCommand(core::CmdFrameReceived, local_buffer_rx.data());
    }
    RxResetBuffer();
    AttivaTimerTimeoutBetweenChar = last_of_batch ? 0 : 1;
}

static void BadCheck() {
    flag_error = 1;
    StatoRx = StatoDopoCrcBad;
}

static void Step(unsigned char b, bool last_of_batch) {
    if (b == LinkStart && StatoRx != StatoDopoCrcBad) {
        Restart();
        return;
    }
    switch (StatoRx) {
    case StatoNormale:
        if (StxRec.STX_Mode == 1) {
            ucCrc = 0;
            RxResetBuffer();
            StxRec.STX_Active = 0;
        } else if (b == LinkCr) {
            TerminateText();
            StxRec.STX_Active = 0;
            Deliver(last_of_batch);
        }
        break;
    case StatoDopoStx:
        if (b == LinkCr) {
            TerminateText();
            StatoRx = StatoDopoCr;
        } else {
            ucCrc ^= b;
        }
        break;
    case StatoDopoCr:
        if (rx_too_long)
            BadCheck();
        else if (b == LinkEscape)
            StatoRx = StatoDopoDle;
        else if (b == ucCrc)
            StatoRx = StatoDopoCrcOk;
        else
            BadCheck();
        break;
    case StatoDopoDle:
        if (!rx_too_long && (b & 0xDF) == ucCrc)
            StatoRx = StatoDopoCrcOk;
        else
            BadCheck();
        break;
    case StatoDopoCrcOk:
        if (b == LinkEnd) {
            StxRec.STX_Active = 1;
            StatoRx = StatoNormale;
            Deliver(last_of_batch);
        } else {
            RxResetBuffer();  // no end byte after a good check: dropped silently
            StatoRx = StatoNormale;
        }
        break;
    case StatoDopoCrcBad:
        RxResetBuffer();
        StatoRx = StatoNormale;
        break;
    }
}

static void DropReceived() {
    int discarded = platform::CommInQueue(idComDev);
    if (discarded > 0) rx_read_before += unsigned(discarded);
    platform::FlushComm(idComDev, 1);
    RxResetBuffer();
    flag_error = 1;
}

// Nothing was read: the notification was for a line error, if any.
static void LineFaultCheck() {
    unsigned e = platform::GetCommError(idComDev);
    if ((e & 0xFF) == 0) return;
    static const struct {
        unsigned bit;
        int string;
    } kFaults[] = {
        {platform::CE_RXOVER, 52}, {platform::CE_OVERRUN, 51}, {platform::CE_RXPARITY, 53},
        {platform::CE_FRAME, 50},  {platform::CE_BREAK, 47},   {platform::CE_CTSTO, 48},
        {platform::CE_DSRTO, 49},  {platform::CE_TXFULL, 54},
    };
    int string = 55;
    for (const auto& f : kFaults) {
        if (e & f.bit) {
            string = f.string;
            break;
        }
    }
    std::snprintf(core::buffer_mess_aux.data(), core::buffer_mess_aux.size(), "%s", core::Messaggio(string));
    auto& text = core::buffer_print_error;
    std::snprintf(text.data(), text.size(), core::Messaggio(36), core::buffer_mess_aux.data());
    LogError(LOG_ERR);
    DropReceived();
}

// Whether any byte of w is zero (exact as a whole, not as to which byte).
static inline uint64_t HasZeroByte(uint64_t w) {
    return (w - 0x0101010101010101ULL) & ~w & 0x8080808080808080ULL;
}

// Copies to out the bytes from p on, at most n, that come before the first
// CR, start or NAK, and folds them into *crc: eight at a time, then one at
// a time from the word that holds such a byte. Returns the count.
static size_t TakePlainRun(const unsigned char* p, size_t n, char* out, unsigned char* crc) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    uint64_t acc = 0;
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        uint64_t w;
        std::memcpy(&w, p + k, 8);
        if (HasZeroByte(w ^ (kOnes * LinkCr)) | HasZeroByte(w ^ (kOnes * LinkStart)) |
            HasZeroByte(w ^ (kOnes * LinkNak)))
            break;
        std::memcpy(out + k, &w, 8);
        acc ^= w;
    }
    acc ^= acc >> 32;
    acc ^= acc >> 16;
    acc ^= acc >> 8;
    unsigned char c = (unsigned char)(*crc ^ (unsigned char)acc);
    for (; k < n && p[k] != LinkCr && p[k] != LinkStart && p[k] != LinkNak; ++k) {
        out[k] = char(p[k]);
        c ^= p[k];
    }
    *crc = c;
    return k;
}

static void ReceiveBatch() {
    unsigned events = platform::GetCommEventMask(idComDev, 0);
    platform::GetCommEventMask(idComDev, events);

    int n = platform::ReadComm(idComDev, core::buffer_mess_seriale.data(), kRxBatch);
    if (n <= 0) {
        LineFaultCheck();
        return;
    }
    platform::GetCommError(idComDev);

    // A delivery may wait nested in the loop (a DDE exchange, a box); the
    // countdown of an earlier batch must not fire in the middle of this one.
    TimerTimeoutCharOn = 0;
    AttivaTimerTimeoutBetweenChar = 1;
    rx_batch_len = unsigned(n);
    const unsigned char* in = reinterpret_cast<const unsigned char*>(core::buffer_mess_seriale.data());
    for (int i = 0; i < n; ++i) {
        if (StatoRx == StatoDopoStx && local_pointer_rx < kRxStoreLimit) {
            // Inside a frame's text most bytes are only stored and checked:
            // a run of them goes through here at once, up to the first byte
            // the machine must look at (CR, start, NAK) or a full buffer.
            size_t k = TakePlainRun(in + i, std::min<size_t>(size_t(n - i), kRxStoreLimit - local_pointer_rx),
                                    local_buffer_rx.data() + local_pointer_rx, &ucCrc);
            local_pointer_rx += unsigned(k);
            i += int(k);
            if (i == n) break;
        }
        rx_batch_at = unsigned(i) + 1;
        unsigned char b = in[i];
        Store(b);
        // Right after a frame's CR comes its check byte, which is never
        // escaped against 0x15: there that value is the check, not a NAK.
        if (b == LinkNak && StatoRx != StatoDopoCr) {
            // The rest of the batch is dropped. The NAK is a byte of its own,
            // never part of a text: it is taken back out of the buffer, or it
            // would become the first byte of the next plain message.
            flag_NACK = 1;
            if (!rx_too_long && local_pointer_rx > 0) --local_pointer_rx;
            break;
        }
        Step(b, i == n - 1);
    }
    local_buffer_rx[local_pointer_rx] = 0;
    rx_read_before += unsigned(n);  // bytes after a NAK included: they were read
    rx_batch_len = rx_batch_at = 0;

    TimerTimeoutCharOn = 0;
    if (AttivaTimerTimeoutBetweenChar == 1) {
        AttivaTimerTimeoutBetweenChar = 0;
        TimerTimeoutCharOn = kRxCharTimeout;
        core::ArmTick();
    }
}

bool RxCommNotify(long id, long flags) {
    if (id != idComDev || idComDev < 0) return false;
    if (flags != platform::CN_EVENT) return true;
    // The loop never re-enters the port's watch; this keeps a direct call
    // from a nested wait from running a second batch over the first.
    if (in_handler) return true;
    in_handler = true;
    ReceiveBatch();
    in_handler = false;
    return true;
}

void RxCommNotify() { RxCommNotify(idComDev, platform::CN_EVENT); }

void RxCharTimeoutTick() {
    if (TimerTimeoutCharOn == 0) return;
    if (--TimerTimeoutCharOn != 0) return;
    std::snprintf(core::buffer_print_error.data(), core::buffer_print_error.size(), "%s", core::Messaggio(46));
    LogError(LOG_WARNING);
    DropReceived();
}

}  // namespace zarn::link
