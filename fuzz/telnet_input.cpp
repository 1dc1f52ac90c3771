// The telnet receive path of a remote line, fed the server's bytes in
// arbitrary pieces while the port takes arbitrary amounts. What must hold:
// the queue never holds more than its bound; the line data delivered is
// exactly what an independent decoding of the whole stream finds (IAC IAC
// is one 0xFF, nothing of a command or a subnegotiation is data), up to the
// first sequence that is not telnet, and the stream is called bad exactly
// when that decoding finds one; data sent IAC-escaped comes back as it was.
//
// Input: a byte giving the queue's bound (1 to 256) and one giving the
// port's read size (1 to 64), then pieces, each a length byte (low 7 bits
// + 1 bytes; bit 7 set: the port reads after it).
#include "fuzz_support.h"

#include "platform/serial/telnet_input.h"

using namespace platform::telnet;

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

namespace {

struct Reference {
    std::string data;
    bool bad = false;
};

// Decodes a whole stream by RFC 854, written apart from the line's decoder.
Reference Decode(const std::string& s) {
    Reference r;
    size_t n = s.size(), i = 0;
    auto at = [&](size_t k) { return (unsigned char)s[k]; };
    while (i < n) {
        if (at(i) != kIAC) {
            r.data += s[i++];
            continue;
        }
        if (i + 1 >= n) break;
        unsigned char c = at(i + 1);
        if (c == kIAC) {
            r.data += char(kIAC);
            i += 2;
        } else if (c >= kWILL && c <= kDONT) {
            i += 3;
        } else if (c > kSE && c < kSB) {
            i += 2;
        } else if (c == kSB) {
            size_t j = i + 3, length = 0;
            bool closed = false;
            while (j < n && !r.bad && !closed) {
                if (at(j) != kIAC) {
                    if (++length > kMaxSubnegotiation) r.bad = true;
                    ++j;
                } else if (j + 1 >= n) {
                    break;
                } else if (at(j + 1) == kIAC) {
                    if (++length > kMaxSubnegotiation) r.bad = true;
                    j += 2;
                } else if (at(j + 1) == kSE) {
                    closed = true;
                    j += 2;
                } else {
                    r.bad = true;
                }
            }
            if (r.bad || !closed) break;
            i = j;
        } else {
            r.bad = true;
            break;
        }
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzInput in{bytes, size};
    size_t bound = size_t(in.Byte()) + 1;
    size_t read_size = size_t(in.Byte() % 64) + 1;
    Input input(true, bound);
    std::string stream, delivered;
    char buf[64];
    Event e;
    auto drain_events = [&] {
        while (input.NextEvent(&e)) {
            FUZZ_CHECK(e.kind != Event::Subnegotiation || e.payload.size() <= kMaxSubnegotiation);
        }
    };
    while (!in.empty()) {
        uint8_t head = in.Byte();
        std::string piece = in.Bytes(size_t(head & 0x7F) + 1);
        stream += piece;
        // The socket gives no more than the room; what it holds back comes later.
        size_t given = 0;
        while (given < piece.size()) {
            drain_events();
            size_t room = input.Room();
            if (room == 0) {
                if (input.bad()) break;
                size_t k = input.Take(buf, read_size);
                delivered.append(buf, k);
                continue;
            }
            size_t k = std::min(room, piece.size() - given);
            input.Put(piece.data() + given, k);
            given += k;
            FUZZ_CHECK(input.Queued() <= bound, "%zu queued, bound %zu", input.Queued(), bound);
        }
        if (head & 0x80) delivered.append(buf, input.Take(buf, read_size));
        FUZZ_CHECK(input.Queued() <= bound, "%zu queued, bound %zu", input.Queued(), bound);
    }
    for (;;) {
        drain_events();
        size_t k = input.Take(buf, read_size);
        if (k == 0 && input.Room() > 0) break;
        if (k == 0 && input.bad()) break;
        delivered.append(buf, k);
    }
    Reference ref = Decode(stream);
    FUZZ_CHECK(input.bad() == ref.bad, "decoder %s, reference %s", input.bad() ? "bad" : "good", ref.bad ? "bad" : "good");
    FUZZ_CHECK(delivered == ref.data, "%zu bytes delivered, %zu decoded", delivered.size(), ref.data.size());

    // Data escaped for the socket decodes to itself.
    Input back(true, stream.size() + 1);
    std::string escaped = Escape(stream.data(), stream.size());
    back.Put(escaped.data(), escaped.size());
    FUZZ_CHECK(!back.bad() && !back.NextEvent(&e) && back.Queued() == stream.size());
    std::string again(stream.size(), '\0');
    FUZZ_CHECK(back.Take(again.data(), again.size()) == stream.size() && again == stream);
    return 0;
}
