// zarn-dde: a command-line peer of the DDE exchange.
#pragma once

#include "platform/dde/dde.h"

#include <cstdint>
#include <string>
#include <vector>

// Exit codes, also listed by --help.
enum : int {
    ExitOk = 0,
    ExitUsage = 1,
    ExitNamespace = 2,
    ExitNoConversation = 3,
    ExitRefused = 4,
    ExitTimeout = 5,
    ExitPartnerEnded = 6,
    ExitDdeError = 7,
};

struct ToolOptions {
    std::string command;
    std::vector<std::string> args;
    std::string service;  // user/debugger: own service; empty = mode default
    std::string server;   // user/debugger: the server to watch
    std::string topic = "vud";
    std::string connect_back;  // serve: SERVICE/ITEM to watch after each advise start
    uint32_t timeout_ms = 5000;
    uint32_t format = 1;
    int wait_ms = 0;   // keep retrying a connection this long
    long count = -1;   // end after this many data (-1: no limit)
    bool ack = true;
    bool raw = false;
    bool trace = false;
    bool quiet = false;
};

// Text shown for data: the bytes up to the terminator, as the driver's log
// spells them: control bytes as <NN>, DEL and bytes from 0x80 as <NNN>
// (decimal), and '<' as <60>. raw: as they are.
std::string VisibleText(const std::string& bytes, bool raw);
// A line of input as data: <NN> and <NNN> (decimal, up to 255) turned back
// into their byte (raw: none), then the terminator. False when the line is
// too long for one frame.
bool InputToData(const std::string& line, bool raw, std::string* data);

// Reports an error to standard error as "zarn-dde: TEXT".
void Complain(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The exit code and a sentence for a DDE error code after a failed call.
int ExitForError(uint32_t dmlerr, const char* what);
// Sets up the library (trace, instance); ExitOk or ExitNamespace.
int OpenInstance(uint32_t* inst, PFNCALLBACK callback, uint32_t options, const ToolOptions& o);
// Connects to service/topic, retrying for o.wait_ms; 0 with a message.
uint32_t ConnectTo(uint32_t inst, const std::string& service, const std::string& topic, const ToolOptions& o,
                   uint32_t* dmlerr);

int RunTransaction(const ToolOptions& o);
int RunPeer(const ToolOptions& o);
