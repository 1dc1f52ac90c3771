// Archive transfers that the terminals drive one request at a time:
//   "Z." FunzPrecarica      preload file of the program group, chunk by chunk
//   "X." FunzCaricoTotale   a whole archive, mirrored into the terminal's image
//   "W." FunzAggiornamento  only the records that differ from the image
//   "V." FunzScarico        a file sent by the terminal, stored for the PC
// Each function reads and changes the working status record FileStatusRec
// (the caller reads it before and writes it back after), leaves its reply in
// Tx as a NUL-terminated text of at most 255 characters (Tx holds at least
// 256 bytes; the session passes TxTerminale) and returns 0 done, 1 failed.
// Replies: 0x16 failed; 0x16 0x16 continuation without a transfer of that
// kind; 0x18 end of archive / data stored; packed data; "W." record count.
//
// Names that come from a terminal (archive and download names) must stay
// inside the working directory and within 85 characters; any other name is
// refused with 0x16 and the log line "Nome di file rifiutato: " + name, and
// no file is touched. The preload name comes from the configuration and is
// used as configured.
//
// "W." refuses, with 0x16 and "Record troppo lungo nel file: " + name, an
// archive whose first record is longer than 275 bytes, and a record that
// cannot fit one reply: ending the update with the record count would tell
// the terminal it has everything.
#pragma once

#include "terminal/params.h"

#include <array>

namespace zarn::terminal {

using TipoParamArray = std::array<TipoParam, 16>;

// Reply bytes of the archive functions.
enum : char {
    ArcReplyFailed = 0x16,
    ArcReplyEnd = 0x18,
    ArcFirstChunk = 0x03,  // leads the first preload chunk
};

// Longest file name the status record and the name buffers hold.
constexpr int MaxNomeFile = 85;
// Longest archive record "W." takes (the first record sets the length).
constexpr int MaxLenRec = 275;

// Working buffers of the archive functions, allocated once for the run.
extern std::array<char, 2651> LineaArcVud;   // chunks, unpacked data, the reply being built
extern std::array<char, 276> Rec1Stuffed;    // one packed record
extern std::array<char, 86> FileCarico;      // archive name
extern std::array<char, 86> FileAgg;         // image name
extern std::array<char, 86> FileScarico;     // download file name

int FunzPrecarica(char* Tx, TipoParamArray& Param);
int FunzCaricoTotale(char* Tx, TipoParamArray& Param, int NumeroTerminale);
int FunzAggiornamento(char* Tx, TipoParamArray& Param, int NumeroTerminale);
int FunzScarico(char* Tx, TipoParamArray& Param, int NumeroTerminale);

// Name builders. The output buffer holds 86 bytes. Each returns 0, or 1 when
// the name would exceed 85 characters: the output is then left empty.
// 'clienti' with type byte 0x04, terminal 5 -> "clienti.D05"; without 0x04 ".DXX".
int GetNomeFileCarico(const char* TipoNomeFile, char* FileCarico, int NumTerm);
// Archive name up to its extension's '.', then ".I" nn:
// '..\dati\clienti.d05', 5 -> "..\dati\clienti.I05".
int GetNomeFileAgg(const char* FileArc, char* FileAgg, int NumTerm);
// Base name, ".S", nn: 'ordini', 12 -> "ordini.S12".
int GetNomeFileScarico(const char* NomeFile, char* FileScarico, int NumTerm);

}  // namespace zarn::terminal
