// The driver's DDE side: the server "zarndrv" with topic "vud" and items
// "rxfile" (watched by the PC application) and "debug" (watched by the
// debugger), and the two client conversations back to the PC
// application's "txfile" and the debugger's "debug".
#pragma once

#include "platform/dde/dde.h"

#include <array>
#include <cstdint>

namespace zarn::shell {

// Instances, opened by WINMAIN in this order.
extern uint32_t idInst;         // server
extern uint32_t idInstReceive;  // client towards the PC application
extern uint32_t idInstDebug;    // client towards the debugger

extern const char szAppName[];     // "zarndrv": service, window and box title
extern const char szTopic[];       // "vud"
extern const char szItem[];        // "rxfile"
extern const char szItemDebug[];   // "debug"
extern const char szTopicReceive[];  // "vud"
extern const char szItemReceive[];   // "txfile"
extern const char szTopicDebug[];    // "vud"

extern HCONV hConvClient;  // conversation with the PC application's server
extern HCONV hConvDebug;   // conversation with the debugger's server
extern HSZ hszService, hszTopic;  // "zarndrv" and "vud" on idInst
extern HSZ hszServiceReceive, hszTopicReceive;  // made and freed by each ConnectUser
extern HSZ hszServiceDebug, hszTopicDebug;      // made by ConnectDebugger and kept
extern uint16_t Deconnecting;  // set by the first goodbye, never cleared

// Options of the three instances.
inline constexpr uint32_t kServerOptions =
    CBF_FAIL_EXECUTES | CBF_FAIL_POKES | CBF_SKIP_REGISTRATIONS | CBF_SKIP_UNREGISTRATIONS;
inline constexpr uint32_t kClientOptions = APPCMD_CLIENTONLY;

// The three callbacks.
HDDEDATA DDECALLBACK(uint32_t uType, uint32_t uFmt, HCONV hConv, HSZ hsz1, HSZ hsz2, HDDEDATA hData,
                     uint32_t dwData1, uint32_t dwData2);
HDDEDATA DDECALLBACKRECEIVE(uint32_t uType, uint32_t uFmt, HCONV hConv, HSZ hsz1, HSZ hsz2, HDDEDATA hData,
                            uint32_t dwData1, uint32_t dwData2);
HDDEDATA DDECALLBACKDEBUGGER(uint32_t uType, uint32_t uFmt, HCONV hConv, HSZ hsz1, HSZ hsz2,
                             HDDEDATA hData, uint32_t dwData1, uint32_t dwData2);

// Command 3: connect to the PC application's server and start the advise
// loop on its "txfile" (up to five attempts). Command 9: the same towards
// the debugger's "debug" (one attempt), then post the server item "debug".
// A command that arrives while the same one waits on DDE runs right after
// it, so the newest conversation is the one kept.
void ConnectUser();
void ConnectDebugger();

// Command 8: makes hszService and hszTopic and registers the service name;
// reports the server instance's last error.
void RegisterDdeServer();
// Shutdown: withdraws the service name and frees the two handles.
void UnregisterDdeServer();

// Asks DDE to send item (szItem or szItemDebug) to every advise loop on it.
void PostAdvise(const char* item);

// Shutdown goodbye: only while Deconnecting is 0, ends the advise loops on
// the debugger's "debug" and the PC application's "txfile" and disconnects.
void SayGoodbye();

// 1 when a program whose base name is szServiceDebugName is running.
int IsRunningDebugger();
// Starts command_line (split at blanks, no shell; a name without '/' is
// looked up in PATH). Returns 33 when the program started, 2 when it could
// not be started (the old launcher's "file not found"); 32 or more means
// started. The program gets the driver's standard input and error, and the
// error stream as its output too: the driver's standard output carries log
// lines only.
int StartDebugger(const char* command_line);

}  // namespace zarn::shell
