// One transaction on a fresh conversation, for scripts.
#include "platform/dde/dde.h"
#include "zarn_dde_tool.h"

#include <cstdio>

namespace {

// A single transaction watches nothing: advise data are not expected.
HDDEDATA OneShotCallback(uint32_t, uint32_t, HCONV, HSZ, HSZ, HDDEDATA, uint32_t, uint32_t) { return 0; }

}  // namespace

// Runs the command from connecting to closing and returns its exit code. Anything other than
// connect, execute, poke, advstart or advstop is sent as a request.
int RunTransaction(const ToolOptions& o) {
    uint32_t inst = 0;
    int rc = OpenInstance(&inst, OneShotCallback, APPCMD_CLIENTONLY, o);
    if (rc != ExitOk) return rc;
    uint32_t err = 0;
    HCONV conv = ConnectTo(inst, o.args[0], o.args[1], o, &err);
    if (!conv) {
        DdeUninitialize(inst);
        return ExitNoConversation;
    }
    // Reaching this point is the whole test: the conversation was accepted.
    if (o.command == "connect") {
        DdeDisconnect(conv);
        DdeUninitialize(inst);
        return ExitOk;
    }

    uint32_t type = XTYP_REQUEST;
    std::string item, data;
    if (o.command == "execute") {
        type = XTYP_EXECUTE;
        if (!InputToData(o.args[2], o.raw, &data)) {
            Complain("execute: the command is too long");
            // Closing the instance also ends the conversation still open on it.
            DdeUninitialize(inst);
            return ExitUsage;
        }
    } else {
        item = o.args[2];
        if (o.command == "poke") {
            type = XTYP_POKE;
            if (!InputToData(o.args[3], o.raw, &data)) {
                Complain("poke: the data are too long");
                DdeUninitialize(inst);
                return ExitUsage;
            }
        } else if (o.command == "advstart") {
            type = XTYP_ADVSTART | XTYPF_ACKREQ;
        } else if (o.command == "advstop") {
            type = XTYP_ADVSTOP;
        }
    }
    // An execute has no item and passes 0, so only a non-empty name that yields no handle is an
    // error.
    HSZ hitem = item.empty() ? 0 : DdeCreateStringHandle(inst, item.c_str(), 0);
    if (!item.empty() && !hitem) {
        Complain("%s: not a valid item name: %s", o.command.c_str(), item.c_str());
        DdeUninitialize(inst);
        return ExitUsage;
    }
    HDDEDATA result = DdeClientTransaction(reinterpret_cast<const uint8_t*>(data.data()), uint32_t(data.size()),
                                           conv, hitem, o.format, type, o.timeout_ms, nullptr);
    // Read before the cleanup calls below can change it.
    err = DdeGetLastError(inst);
    rc = ExitOk;
    if (!result) {
        rc = ExitForError(err, o.command.c_str());
    } else if (type == XTYP_REQUEST) {
        uint32_t size = 0;
        const uint8_t* bytes = DdeAccessData(result, &size);
        // Copied with its size, so data without a terminator are not read past their end.
        std::string text(reinterpret_cast<const char*>(bytes), size);
        if (!o.quiet) printf("%s\n", VisibleText(text, o.raw).c_str());
        DdeFreeDataHandle(result);
    }
    if (hitem) DdeFreeStringHandle(inst, hitem);
    DdeDisconnect(conv);
    DdeUninitialize(inst);
    return rc;
}
