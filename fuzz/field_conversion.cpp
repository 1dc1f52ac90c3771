// Field conversion both ways under any declaration and any record. What must
// hold: a terminal line carries no byte that cannot travel (its fields are
// joined by 0x01 alone), and a PC record comes out exactly its
// declaration's length, closed by 0x40 CR LF.
//
// Input: a declaration length byte (low 4 bits), the declaration, then the
// record (taken as a PC record, and as a terminal record).
#include "fuzz_support.h"

#include "terminal/field_conversion.h"

#include <cstring>

using namespace zarn::terminal;

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in{data, size};
    std::string decl = in.Bytes(in.Byte() & 0x0F);
    decl = decl.substr(0, decl.find('\0'));
    std::string record = in.Bytes(FieldRecSize * 2);

    char vud[FieldRecSize];
    CampBASICtoVUD(decl.c_str(), record.data(), record.size(), vud, sizeof vud);
    size_t vlen = std::strlen(vud);
    FUZZ_CHECK(vlen < sizeof vud);
    for (size_t i = 0; i < vlen; ++i) {
        unsigned char c = (unsigned char)vud[i];
        FUZZ_CHECK(c == 0x01 || !FieldByteCannotTravel(c), "byte %02X at %zu of the terminal line", c, i);
    }

    size_t want = DeclRecordLength(decl.c_str());
    for (const std::string& terminal : {std::string(vud), record}) {
        std::string bas(FieldRecSize, 'z');
        int rc = CampVUDtoBASIC(decl.c_str(), terminal.data(), terminal.size(), bas.data(), bas.size());
        if (want + 1 > bas.size()) {
            FUZZ_CHECK(rc == -1 && bas[0] == 0);
            continue;
        }
        FUZZ_CHECK(rc >= 0);
        FUZZ_CHECK(std::strlen(bas.c_str()) == want || bas.find('\0') == want, "record of %zu, declared %zu",
                   bas.find('\0'), want);
        FUZZ_CHECK(bas.compare(want - 3, 3, "@\r\n") == 0);
    }
    return 0;
}
