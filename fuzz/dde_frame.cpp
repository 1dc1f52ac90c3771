// The DDE frame decoder on any byte stream: frames are decoded one after
// another until more is needed or the stream is malformed. What must hold:
// a decoded frame took bytes that are there and encodes back to exactly
// them; a malformed stream says why.
#include "fuzz_support.h"

#include "platform/dde/dde_frame.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* p = reinterpret_cast<const char*>(data);
    size_t left = size;
    while (left > 0) {
        dde::Frame f;
        size_t used = 0;
        const char* why = nullptr;
        auto r = dde::DecodeFrame(p, left, &f, &used, &why);
        if (r == dde::kNeedMore) break;
        if (r == dde::kMalformed) {
            FUZZ_CHECK(why != nullptr);
            break;
        }
        FUZZ_CHECK(used > 0 && used <= left, "used %zu of %zu", used, left);
        std::string again;
        FUZZ_CHECK(dde::EncodeFrame(f, &again));
        FUZZ_CHECK(again == std::string(p, used), "re-encoded %zu bytes, decoded from %zu", again.size(), used);
        dde::CheckFrame(f);
        p += used;
        left -= used;
    }
    return 0;
}
