// Packing of archive records: every input packs into a text of the safe
// alphabet only and unpacks to what was packed (a NUL comes back as a blank,
// as the packed form has no NUL).
//
// Input: a flag byte (bit 0: pack 0x40 CR LF into one byte; the next bits:
// room of the packed text), then the record.
#include "fuzz_support.h"

#include "link/stuff.h"

#include <cstring>

using namespace zarn::link;

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

static bool SafePacked(unsigned char c) {
    return (c >= 0x20 && c <= 0x7F) || c == 0x10 || c == 0x12 || c == 0x14 || c == 0x17 || (c >= 0x02 && c <= 0x0C);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in{data, size};
    uint8_t flags = in.Byte();
    std::string record = in.Bytes(2000);
    int room = 8 + (flags >> 1) * 16;  // 8 .. 2040
    std::string packed(size_t(room) + 1, '\x7f');
    tx_stuff_status = TipoStuffStatus{};
    tx_stuff_status.restart = 1;
    tx_stuff_status.len_buffer = uint16_t(record.size());
    tx_stuff_status.compress_termi = flags & 1;
    int used = Stuff(packed.data(), record.data(), room);
    FUZZ_CHECK(used >= 0 && size_t(used) <= record.size(), "used %d of %zu", used, record.size());
    size_t plen = std::strlen(packed.c_str());
    FUZZ_CHECK(plen <= size_t(room), "packed %zu in room %d", plen, room);
    for (size_t i = 0; i < plen; ++i)
        FUZZ_CHECK(SafePacked((unsigned char)packed[i]), "byte %02X at %zu", (unsigned char)packed[i], i);
    // The input never thrown away: a byte is consumed only when it fits, so
    // a record that is not consumed whole leaves too little room for its next byte.
    if (record.size() > 0) FUZZ_CHECK(used > 0 || room < 4, "nothing packed in room %d", room);

    std::string expected = record.substr(0, size_t(used));
    for (char& c : expected)
        if (c == 0) c = ' ';
    std::string out(expected.size() + 64, '\0');
    rx_stuff_status = TipoStuffStatus{};
    rx_stuff_status.restart = 1;
    rx_stuff_status.len_buffer = uint16_t(out.size() - 1);
    int got = UnStuff(out.data(), packed.c_str());
    FUZZ_CHECK(got >= 0 && size_t(got) <= out.size() - 1);
    out.resize(size_t(got));
    FUZZ_CHECK(out == expected, "round trip: %zu bytes in, %zu out", expected.size(), out.size());
    return 0;
}
