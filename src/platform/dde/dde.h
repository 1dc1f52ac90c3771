// The DDE library of the driver and its peers: DDEML's calls, names and
// meanings, carried between programs over Unix-domain sockets in one
// private namespace directory (docs/dde-protocol.md has the wire format).
//
// Everything runs on the event loop's thread. Callbacks are called while
// the loop dispatches, also inside a synchronous transaction's wait.
// Handles are 32-bit numbers, 0 = none.
#pragma once

#include <cstddef>
#include <cstdint>

using HSZ = uint32_t;       // string handle: case-blind name
using HCONV = uint32_t;     // conversation handle
using HDDEDATA = uint32_t;  // data handle; also a callback's plain result

struct CONVCONTEXT;  // never looked at: pass nullptr

// The instance's callback: type, format, conversation, string 1, string 2,
// data, data 1, data 2. String 1 is the topic; string 2 is the item (for
// XTYP_CONNECT the service). Handles passed in live for the call only.
using PFNCALLBACK = HDDEDATA (*)(uint32_t uType, uint32_t uFmt, HCONV hConv, HSZ hsz1, HSZ hsz2,
                                 HDDEDATA hData, uint32_t dwData1, uint32_t dwData2);

// Clipboard formats.
constexpr uint32_t CF_TEXT = 1;

// Transaction types.
constexpr uint32_t XTYPF_ACKREQ = 0x0008;  // ADVSTART: the server counts the ACKs
constexpr uint32_t XTYP_ADVSTART = 0x1030;
constexpr uint32_t XTYP_CONNECT = 0x1062;
constexpr uint32_t XTYP_ADVREQ = 0x2022;
constexpr uint32_t XTYP_REQUEST = 0x20B0;
constexpr uint32_t XTYP_ADVDATA = 0x4010;
constexpr uint32_t XTYP_EXECUTE = 0x4050;
constexpr uint32_t XTYP_POKE = 0x4090;
constexpr uint32_t XTYP_ADVSTOP = 0x8040;
constexpr uint32_t XTYP_CONNECT_CONFIRM = 0x8072;
constexpr uint32_t XTYP_DISCONNECT = 0x80C2;

// Answers of XTYP_ADVDATA, XTYP_POKE and XTYP_EXECUTE callbacks.
constexpr uint32_t DDE_FACK = 0x8000;
constexpr uint32_t DDE_FBUSY = 0x4000;  // refused, as any answer but DDE_FACK
constexpr uint32_t DDE_FNOTPROCESSED = 0x0000;

// DdeInitialize options.
constexpr uint32_t APPCMD_CLIENTONLY = 0x00000001;         // no services, no server callbacks
constexpr uint32_t CBF_FAIL_CONNECTIONS = 0x00000100;      // refuse every connection
constexpr uint32_t CBF_FAIL_ADVISES = 0x00000200;          // refuse ADVSTART and ADVSTOP
constexpr uint32_t CBF_FAIL_REQUESTS = 0x00000400;         // refuse REQUEST
constexpr uint32_t CBF_FAIL_POKES = 0x00000800;            // refuse POKE without a callback
constexpr uint32_t CBF_FAIL_EXECUTES = 0x00001000;         // refuse EXECUTE without a callback
constexpr uint32_t CBF_SKIP_CONNECT_CONFIRMS = 0x00010000;
constexpr uint32_t CBF_SKIP_DISCONNECTS = 0x00020000;
constexpr uint32_t CBF_SKIP_REGISTRATIONS = 0x00040000;    // registration notices: never sent here
constexpr uint32_t CBF_SKIP_UNREGISTRATIONS = 0x00080000;

// DdeNameService commands.
constexpr uint32_t DNS_REGISTER = 0x0001;
constexpr uint32_t DNS_UNREGISTER = 0x0002;

// DdeCreateDataHandle option: the creator keeps the handle after a
// callback returns it, and frees it itself.
constexpr uint32_t HDATA_APPOWNED = 0x0001;

// Error codes of DdeGetLastError.
constexpr uint32_t DMLERR_NO_ERROR = 0;
constexpr uint32_t DMLERR_ADVACKTIMEOUT = 0x4000;
constexpr uint32_t DMLERR_BUSY = 0x4001;
constexpr uint32_t DMLERR_DATAACKTIMEOUT = 0x4002;
constexpr uint32_t DMLERR_DLL_NOT_INITIALIZED = 0x4003;
constexpr uint32_t DMLERR_DLL_USAGE = 0x4004;
constexpr uint32_t DMLERR_EXECACKTIMEOUT = 0x4005;
constexpr uint32_t DMLERR_INVALIDPARAMETER = 0x4006;
constexpr uint32_t DMLERR_LOW_MEMORY = 0x4007;
constexpr uint32_t DMLERR_MEMORY_ERROR = 0x4008;
constexpr uint32_t DMLERR_NOTPROCESSED = 0x4009;
constexpr uint32_t DMLERR_NO_CONV_ESTABLISHED = 0x400A;
constexpr uint32_t DMLERR_POKEACKTIMEOUT = 0x400B;
constexpr uint32_t DMLERR_POSTMSG_FAILED = 0x400C;
constexpr uint32_t DMLERR_REENTRANCY = 0x400D;
constexpr uint32_t DMLERR_SERVER_DIED = 0x400E;
constexpr uint32_t DMLERR_SYS_ERROR = 0x400F;
constexpr uint32_t DMLERR_UNADVACKTIMEOUT = 0x4010;
constexpr uint32_t DMLERR_UNFOUND_QUEUE_ID = 0x4011;

// Instances. DdeInitialize returns DMLERR_NO_ERROR and sets *pidInst, or an
// error code: DMLERR_SYS_ERROR when the namespace directory is missing and
// cannot be made, is not the user's own, or is open to group or others;
// DMLERR_INVALIDPARAMETER for a null callback or ulRes not 0. The loop must
// have been started (platform::LoopInit) before.
uint32_t DdeInitialize(uint32_t* pidInst, PFNCALLBACK pfnCallback, uint32_t afCmd, uint32_t ulRes);
// Ends the instance's conversations (the partners get XTYP_DISCONNECT),
// withdraws its services, frees its handles. 1, or 0 for an unknown instance.
int DdeUninitialize(uint32_t idInst);
// The instance's last error; the call clears it.
// DMLERR_DLL_NOT_INITIALIZED for an unknown instance.
uint32_t DdeGetLastError(uint32_t idInst);

// String handles: names of 1 to 255 bytes, compared without regard to ASCII
// case. Equal names give equal handles. Each create is matched by a free.
// iCodePage: 0.
HSZ DdeCreateStringHandle(uint32_t idInst, const char* psz, int iCodePage);
int DdeFreeStringHandle(uint32_t idInst, HSZ hsz);
int DdeKeepStringHandle(uint32_t idInst, HSZ hsz);  // one more reference
// Copies the name, cut to cchMax - 1 bytes and terminated; returns the
// name's full length (psz nullptr: only the length); 0 for a bad handle.
uint32_t DdeQueryString(uint32_t idInst, HSZ hsz, char* psz, uint32_t cchMax, int iCodePage);
// 0 when equal (case-blind), -1 or 1 otherwise.
int DdeCmpStringHandles(HSZ hsz1, HSZ hsz2);

// Services. DNS_REGISTER makes the service reachable by name: its socket is
// <namespace>/<name in lower case>; a name is 1 to 64 bytes, no '/', not
// starting with '.'. A socket left by a dead program is replaced; one that a
// live program serves makes the call fail (DMLERR_NOTPROCESSED).
// DNS_UNREGISTER withdraws it (hsz1 0: every service of the instance);
// conversations already open go on. Non-zero on success.
HDDEDATA DdeNameService(uint32_t idInst, HSZ hsz1, HSZ hsz2, uint32_t afCmd);

// Conversations. DdeConnect opens a conversation with the service's server
// on the topic, waiting (with the loop dispatching) up to
// DdeConnectTimeoutMs for the server's answer; 0 and
// DMLERR_NO_CONV_ESTABLISHED when there is none.
HCONV DdeConnect(uint32_t idInst, HSZ hszService, HSZ hszTopic, const CONVCONTEXT* pCC);
// Ends the conversation (the partner gets XTYP_DISCONNECT). 1, or 0.
int DdeDisconnect(HCONV hConv);
extern int DdeConnectTimeoutMs;  // 5000

// A synchronous client transaction: XTYP_ADVSTART (| XTYPF_ACKREQ),
// XTYP_ADVSTOP, XTYP_REQUEST, XTYP_POKE (pData/cbData the data),
// XTYP_EXECUTE (pData/cbData the command, hszItem 0). Waits up to dwTimeout
// ms with the loop dispatching (advise data arriving meanwhile is served).
// Returns non-zero when the partner acknowledged in time: for XTYP_REQUEST
// a data handle that the caller frees, for the others 1. On failure 0 with
// the error: the time-out of the type (DMLERR_ADVACKTIMEOUT,
// DMLERR_UNADVACKTIMEOUT, DMLERR_DATAACKTIMEOUT, DMLERR_POKEACKTIMEOUT,
// DMLERR_EXECACKTIMEOUT), DMLERR_NOTPROCESSED when refused,
// DMLERR_SERVER_DIED when the partner ended meanwhile,
// DMLERR_NO_CONV_ESTABLISHED on an ended conversation,
// DMLERR_REENTRANCY when the instance already waits for a transaction,
// DMLERR_INVALIDPARAMETER for a bad handle, type or format.
// pdwResult, when given, receives 0.
HDDEDATA DdeClientTransaction(const uint8_t* pData, uint32_t cbData, HCONV hConv, HSZ hszItem,
                              uint32_t wFmt, uint32_t wType, uint32_t dwTimeout, uint32_t* pdwResult);

// Server: for every advise loop on topic and item, asks the callback for
// the data (XTYP_ADVREQ) and sends what it returns (nothing for 0). On a
// loop with acknowledgement, at most 16 data may wait for their answer;
// past that the loop is skipped with DMLERR_LOW_MEMORY (the partner is
// not keeping up). 1, or 0 for a bad instance or handle.
int DdePostAdvise(uint32_t idInst, HSZ hszTopic, HSZ hszItem);

// Data handles: a copy of cb bytes of pSrc (nullptr: zeros), at most 65 000
// bytes. A handle returned by a callback belongs to the library from then
// on, unless created HDATA_APPOWNED. Handles passed to a callback live for
// the call only.
HDDEDATA DdeCreateDataHandle(uint32_t idInst, const uint8_t* pSrc, uint32_t cb, uint32_t cbOff, HSZ hszItem,
                             uint32_t wFmt, uint32_t afCmd);
// Copies at most cbMax bytes from offset cbOff; returns the number copied
// (pDst nullptr: the bytes from cbOff on); 0 for a bad handle.
uint32_t DdeGetData(HDDEDATA hData, uint8_t* pDst, uint32_t cbMax, uint32_t cbOff);
// The bytes themselves, valid until the handle is freed; nullptr for a bad handle.
const uint8_t* DdeAccessData(HDDEDATA hData, uint32_t* pcbDataSize);
int DdeUnaccessData(HDDEDATA hData);
int DdeFreeDataHandle(HDDEDATA hData);

// --- Linux additions ---

// Resolves the namespace directory ($ZARN_DDE_DIR, else
// $XDG_RUNTIME_DIR/zarn-dde, else /tmp/zarn-dde-<uid>), makes it with mode
// 0700 when missing and checks it: a real directory, owned by the user, no
// permission bit for group or others. Fills path (always terminated) and,
// on failure, why (a sentence for the user). DMLERR_NO_ERROR or
// DMLERR_SYS_ERROR.
uint32_t DdeCheckNamespace(char* path, size_t path_size, char* why, size_t why_size);

// Where a connection's peer uid comes from (SO_PEERCRED by default). Both
// ends accept a peer only when its uid is their own. Tests put another
// source in to play a foreign user; nullptr restores the default.
using DdePeerUidSource = bool (*)(int fd, uint32_t* uid);
void DdeSetPeerUidSource(DdePeerUidSource source);
bool DdePeerAllowed(int fd);

// Receives one line for every connection the library drops or refuses
// (protocol error, foreign peer, ...) and for advise data the partner
// refused; nullptr: silent (the default).
using DdeTraceFn = void (*)(const char* line);
void DdeSetTrace(DdeTraceFn trace);
// Also one line for every frame sent and received (for debugging peers).
void DdeSetTraceFrames(bool on);

// Server: advise data sent on topic and item to loops that asked for
// acknowledgement (XTYPF_ACKREQ) and not yet answered by ACK or NACK.
uint32_t DdeAdviseUnanswered(uint32_t idInst, HSZ hszTopic, HSZ hszItem);
