// The receive state machine fed in arbitrary batches, with inter-character
// time-outs between them. What must hold: a delivered text never holds a CR
// or a NUL, never passes the receive buffer, and is made of bytes that came
// one after another since the last time-out (NAKs aside), ended by a CR that
// came too.
//
// Input: a mode byte (bit 0: framed only), then batches, each a length byte
// (low 6 bits + 1 bytes; bit 7 set: the time-out runs out after it).
#include "fuzz_support.h"

#include "link/link_frame.h"
#include "link/serial_driver.h"

using namespace zarn::link;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    OpenFuzzLink("", false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzLink& link = OpenFuzzLink("", false);
    if (idComDev < 0) open_ser(1, 9600, 3, 1, 7);
    FUZZ_CHECK(idComDev >= 0);
    FuzzInput in{data, size};
    link.logs.clear();
    RxInitState();
    RxResetBuffer();
    TimerTimeoutCharOn = 0;
    flag_NACK = 0;
    StxRec.STX_Mode = int8_t(in.Byte() & 1);
    StxRec.STX_Active = StxRec.STX_Mode;
    std::string since_timeout;       // every byte taken in since the last time-out
    std::string since_timeout_kept;  // the same, NAKs in a check byte's place passed over
    char last = 0;                   // the byte before the batch's first
    while (!in.empty()) {
        uint8_t head = in.Byte();
        std::string batch = in.Bytes((head & 0x3F) + 1u);
        // A NAK is never stored as part of a text, and a NAK ends its batch:
        // the rest is dropped. Only a NAK right after a CR (a frame's check
        // byte's place) may be taken as that check, the batch going on; the
        // second model stream passes over such NAKs and ends the batch at the
        // first other one.
        since_timeout += batch.substr(0, batch.find('\x15'));
        for (char c : batch) {
            bool check_place = last == '\r';
            last = c;
            if (c != '\x15') since_timeout_kept += c;
            else if (!check_place) break;
        }
        link.delivered.clear();
        FuzzArrive(batch);
        for (const std::string& t : link.delivered) {
            FUZZ_CHECK(t.size() < sizeof local_buffer_rx, "length %zu", t.size());
            FUZZ_CHECK(t.find('\r') == std::string::npos);
            FUZZ_CHECK(since_timeout.find(t + "\r") != std::string::npos ||
                           since_timeout_kept.find(t + "\r") != std::string::npos,
                       "text [%s] never came whole", t.c_str());
        }
        FUZZ_CHECK(local_pointer_rx < sizeof local_buffer_rx);
        if (head & 0x80) {
            for (int i = 0; i < kRxCharTimeout && TimerTimeoutCharOn; ++i) RxCharTimeoutTick();
            since_timeout.clear();
            since_timeout_kept.clear();
        }
    }
    FuzzTakeSent();
    return 0;
}
