// Instances, their last error, and the string and data handle calls.
#include "platform/dde/dde_handles.h"
#include "platform/dde/dde_namespace.h"
#include "platform/dde/dde_state.h"

#include <unistd.h>

#include <cstring>
#include <vector>

using namespace dde;

namespace {

// Ids run from 1 to 0x0FFFFFFF. 0 is never given out: it marks the library's own string
// references, and in *pidInst it asks for a new instance.
uint32_t next_inst = 1;

}  // namespace

uint32_t DdeInitialize(uint32_t* pidInst, PFNCALLBACK pfnCallback, uint32_t afCmd, uint32_t ulRes) {
    if (!pidInst || !pfnCallback || ulRes != 0) return DMLERR_INVALIDPARAMETER;
    if (*pidInst != 0) {
        // A known instance is given new options, as DDEML allows.
        Inst* in = FindInst(*pidInst);
        if (!in) return DMLERR_INVALIDPARAMETER;
        in->callback = pfnCallback;
        in->options = afCmd;
        return DMLERR_NO_ERROR;
    }
    std::string dir, why;
    int dir_fd = -1;
    // Done before the instance exists, so a failure leaves *pidInst and the table of instances as
    // they were.
    if (!OpenNamespace(&dir, &dir_fd, &why)) {
        Trace("%s", why.c_str());
        return DMLERR_SYS_ERROR;
    }
    auto in = std::make_unique<Inst>();
    do {
        in->id = next_inst++;
        if (next_inst == 0x10000000) next_inst = 1;
    } while (instances.count(in->id));
    in->callback = pfnCallback;
    in->options = afCmd;
    in->dir = dir;
    // The instance owns the descriptor from here on; DdeUninitialize closes it.
    in->dir_fd = dir_fd;
    *pidInst = in->id;
    instances[in->id] = std::move(in);
    return DMLERR_NO_ERROR;
}

int DdeUninitialize(uint32_t idInst) {
    Inst* in = FindInst(idInst);
    if (!in) return 0;
    // The handles are copied first, because ending a conversation may change conns while it is
    // being walked.
    std::vector<HCONV> mine;
    for (auto& entry : conns)
        if (entry.second->inst == idInst) mine.push_back(entry.first);
    for (HCONV h : mine) EndConn(h, FindConn(h) && FindConn(h)->open);
    in = FindInst(idInst);
    // Looked up again, since the instance may have gone while its conversations ended; nothing is
    // left to do then.
    if (!in) return 1;
    while (!in->services.empty()) UnregisterService(*in, in->services.size() - 1);
    StringDropInstance(idInst);
    DataDropInstance(idInst);
    // Closed only after the services are gone: UnregisterService locks the namespace through this
    // descriptor, and a socket path in the /proc/self/fd form depends on it.
    if (in->dir_fd >= 0) close(in->dir_fd);
    instances.erase(idInst);
    return 1;
}

uint32_t DdeGetLastError(uint32_t idInst) {
    Inst* in = FindInst(idInst);
    if (!in) return DMLERR_DLL_NOT_INITIALIZED;
    // Reading the error clears it, so a second call in a row returns DMLERR_NO_ERROR.
    uint32_t code = in->last_error;
    in->last_error = DMLERR_NO_ERROR;
    return code;
}

HSZ DdeCreateStringHandle(uint32_t idInst, const char* psz, int /*iCodePage*/) {
    if (!FindInst(idInst)) return 0;
    // A null, empty or overlong name ends as 0 and sets the error.
    HSZ h = psz ? StringRef(idInst, psz) : 0;
    if (!h) SetError(idInst, DMLERR_INVALIDPARAMETER);
    return h;
}

int DdeFreeStringHandle(uint32_t idInst, HSZ hsz) {
    if (!FindInst(idInst)) return 0;
    if (StringUnref(idInst, hsz)) return 1;
    SetError(idInst, DMLERR_INVALIDPARAMETER);
    return 0;
}

int DdeKeepStringHandle(uint32_t idInst, HSZ hsz) {
    if (!FindInst(idInst)) return 0;
    if (StringKeep(idInst, hsz)) return 1;
    SetError(idInst, DMLERR_INVALIDPARAMETER);
    return 0;
}

// Returns the full length even when the text is cut: "Prices" with cchMax 4 stores "Pri" and a NUL
// and returns 6. A null psz only asks for the length.
uint32_t DdeQueryString(uint32_t idInst, HSZ hsz, char* psz, uint32_t cchMax, int /*iCodePage*/) {
    std::string text;
    if (!FindInst(idInst)) return 0;
    if (!StringText(hsz, &text)) {
        if (psz && cchMax) psz[0] = '\0';
        return 0;
    }
    if (psz && cchMax) {
        size_t n = text.size() < cchMax - 1 ? text.size() : cchMax - 1;
        memcpy(psz, text.data(), n);
        psz[n] = '\0';
    }
    return uint32_t(text.size());
}

int DdeCmpStringHandles(HSZ hsz1, HSZ hsz2) {
    // An unknown handle leaves its text empty, so it sorts before every live name, and two unknown
    // handles compare as equal.
    std::string a, b;
    StringText(hsz1, &a);
    StringText(hsz2, &b);
    int r = LowerAscii(a).compare(LowerAscii(b));
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

HDDEDATA DdeCreateDataHandle(uint32_t idInst, const uint8_t* pSrc, uint32_t cb, uint32_t cbOff, HSZ hszItem,
                             uint32_t wFmt, uint32_t afCmd) {
    if (!FindInst(idInst)) return 0;
    std::string dummy;
    // 65000 bytes with a 255-byte item and the 17 fixed bytes make 65272, which fits a frame.
    if (cb > kMaxDataSize || (hszItem != 0 && !StringText(hszItem, &dummy))) {
        SetError(idInst, DMLERR_INVALIDPARAMETER);
        return 0;
    }
    // cbOff counts into pSrc, and cb bytes are copied from there. A null pSrc gives cb zero bytes.
    std::string bytes;
    if (pSrc)
        bytes.assign(reinterpret_cast<const char*>(pSrc) + cbOff, cb);
    else
        bytes.assign(cb, '\0');
    // The server side frees a block returned by a callback once it is done with it, unless this
    // flag is set.
    return DataNew(idInst, std::move(bytes), hszItem, wFmt, (afCmd & HDATA_APPOWNED) != 0);
}

// With 100 bytes stored, cbOff 90 and cbMax 50 copy 10. A null pDst returns the bytes from cbOff
// to the end.
uint32_t DdeGetData(HDDEDATA hData, uint8_t* pDst, uint32_t cbMax, uint32_t cbOff) {
    DataBlock* b = DataFind(hData);
    if (!b || cbOff > b->bytes.size()) return 0;
    size_t left = b->bytes.size() - cbOff;
    if (!pDst) return uint32_t(left);
    size_t n = left < cbMax ? left : cbMax;
    memcpy(pDst, b->bytes.data() + cbOff, n);
    return uint32_t(n);
}

// Points into the block itself, so the pointer is good only until the handle is freed. No count of
// accesses is kept, which is why DdeUnaccessData has nothing to undo.
const uint8_t* DdeAccessData(HDDEDATA hData, uint32_t* pcbDataSize) {
    DataBlock* b = DataFind(hData);
    if (pcbDataSize) *pcbDataSize = b ? uint32_t(b->bytes.size()) : 0;
    return b ? reinterpret_cast<const uint8_t*>(b->bytes.data()) : nullptr;
}

int DdeUnaccessData(HDDEDATA hData) { return DataFind(hData) ? 1 : 0; }

int DdeFreeDataHandle(HDDEDATA hData) { return DataFree(hData) ? 1 : 0; }
