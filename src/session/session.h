// The network session above the link: opening it (settings, status file,
// program groups, serial port), routing each received message by sender and
// request code, and sending texts to a terminal or to the network controller.
//
// Limits the message format leaves open:
// - A program group's terminal range is clamped to 0..79 (logged); a range
//   left empty sets up no terminal.
// - A message with a field longer than 255 characters is refused (logged);
//   an archive request then gets the failed reply 0x16, anything else none.
// - A firmware head is kept and compared by its first 7 bytes (FirmFunz
//   holds 8 with the terminator); the request number is compared apart.
// - The Rx log line is cut to the 300 characters of AuxString.
//
// Durability points: what is on disk before a reply goes out. A power cut at
// any moment then never loses what a terminal was told is stored, and the
// status record never claims a position its files do not back. Each "sync"
// is an fdatasync of the file (SyncDirOf for a directory, when a file there
// is new, renamed or removed); the status record is written through its
// shadow (status_file.h), two syncs, and only when its bytes change.
//
//   request / step                     synced before the reply, in this order
//   ---------------------------------  -------------------------------------------
//   any request that changes a record  the status record (shadow, then in place)
//   "C." reply with image records      journal (+ dir when new) -> status record;
//                                      after the reply: image (+ dir when new),
//                                      then the journal is marked spent
//   "C." new image of a global load    its directory, before records count on it
//   "C." global load header            the old image removed: dir
//   "B." function 0, fresh "Z."        the terminal's images removed: dir -> record
//   "D." announce (0x02 + name)        old download file removed: dir -> record
//   "D." records (reply 0x03)          download file (+ dir when made) -> record
//   "V." piece (reply 0x18)            download file (+ dir on the first piece,
//                                      which makes or replaces it) -> record
//   "X." chunk                         image (+ dir on the first request) -> record
//   "W." records the terminal confirms image (+ dir when made) -> record
//   "W." end (record count)            image cut to the archive -> record
//   start-up                           status file made: file + dir; a live shadow
//                                      or journal written back: file; journals
//                                      removed: dir
//
// Nothing else is synced: a reply that only reads files (a repeated request,
// an "X." chunk past the end with its image already synced, a setup
// question) and a request that leaves the record unchanged cost no sync. A
// write or sync that fails is logged at level 0 with the file and the
// error, the request gets its failure reply, and the record stays as it was.
#pragma once

#include "terminal/params.h"

#include <array>
#include <cstdint>

namespace zarn::session {

extern std::array<char, 2651> StringaRicevuta;  // message taken from the link
extern std::array<char, 301> AuxString;         // log lines of the session
extern std::array<char, 265> TxTerminale;       // reply of an archive function

// Opens the session with the configuration file NomeFileConfig (folded in
// place). Returns the port number 1 or 2, or -5 (no configuration file),
// -2 (a group's program files missing), -3 (COM absent or refused),
// -4 (port not opened), -6 (the status file cannot be made or used:
// logged, the start stops).
int OpenZARN(char* NomeFileConfig);

// Takes the received message from the link and serves it. On return Param[0]
// is empty unless the message is for the PC application; then *NumeroTerminale
// and Param hold it. Returns 1 or 0 (not used by callers).
int RxZARN(int16_t* NumeroTerminale, std::array<terminal::TipoParam, 16>& Param);

// '0' + NumTerm (low 8 bits, so -1 gives '/') and Risp, to the link.
int TxZARN(int NumTerm, const char* Risp);
// "/CMD", '0' + NumTerm and Risp, to the link.
int TxZARN_CMD(int NumTerm, const char* Risp);

// Helpers of the routing, exposed for their callers' tests.
// Splits a terminal's body at 0x01 into Param and sets IsParamNotEmpty.
// Returns 0, or 1 when a field is longer than 255 characters (Param then
// all empty).
int SplitParam(const char* B, std::array<terminal::TipoParam, 16>& Param);
// Reads a program group value "first[-last]:name" into its terminal range
// (not yet clamped) and the ".OBJ"/".OB3" names (empty when there is no ':').
// Returns 0, or 1 when a name does not fit size bytes.
int ParseProgramGroup(const char* value, int* first, int* last, char* NomeObj, char* NomeOb3,
                      unsigned size);

}  // namespace zarn::session
