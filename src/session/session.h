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
// Durability: what a request changes (status record, download and image
// bytes, files made or removed) goes into one entry of the write-ahead log
// (util/write_ahead_log.h), synced once before the reply (ReplyTo); the
// files are changed in place without a sync. A checkpoint (files synced,
// log emptied) runs before the reply that ends a series, before a message
// goes to the PC application, and when the log has grown. The entry of
// each kind and the checkpoints are listed in docs/durability.md. A write
// that fails is logged at level 0 with the file and the error, the request
// gets its failure reply, and the record stays as it was.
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
