// The terminal status file "zarnsts.tmp": one record of 1537 bytes per
// terminal 0..79, no header, so a series of requests survives between two
// messages of a terminal and across a restart of the driver.
//
// The module, by file:
//   status_record.cpp  the record's bytes (EncodeStatusRec, DecodeStatusRec)
//                      and the two clearing operations of the working record
//   status_file.cpp    one record read or written, the file opened for the
//                      operation and closed after it; start-up and shutdown
//   status_shadow.cpp  the durable store: a record through the shadow file,
//                      and the start-up's recovery of a torn record
//   status_repair.cpp  a new or cut file made whole, a link or special file
//                      put aside, a file lost while running made again from
//                      the records in hand
//   status_private.h   what these share
//
// On disk the record is little-endian and unpadded; in memory it is a plain
// record with natural alignment, turned into bytes by EncodeStatusRec and
// back by DecodeStatusRec at the offsets below.
//
// Rules for what the file format leaves open:
// - Only records 0..79 exist. Reading or writing any other number is refused
//   (result 1, a log line); the working record stays as it was.
// - A file whose length is not 80 records is repaired by ControlStatusFile:
//   the whole records it holds are kept, a cut record at its end and the
//   missing records are replaced by copies of the cleared working record
//   (as for a new file), and bytes past record 79 are left alone. One log line.
// - The file is only ever the file itself: a symbolic link in its place is
//   never followed, and a FIFO never blocks an open. A status file that is
//   a link or not an ordinary file stops the start-up (StatusFileProblem);
//   found while running, it is logged and replaced by a new file.
// - Every open, read or write failure is logged; a failed read leaves the
//   working record unchanged, a failed write changes nothing on disk.
// - A record is written only when its bytes change, and then durably: first
//   whole into the request's entry of the write-ahead log (one sync for
//   everything the request changed), then in place without a sync. A power
//   cut can tear the in-place write; the start-up (StartStatusFile) applies
//   the log's entries again. A write that fails puts the old record back
//   the same way, so after any failure a record is the old one or the new
//   one, never a mix; one that cannot be put back is not read until it is.
//   An older driver's shadow file "zarnstsj.tmp" is applied once and removed.
// - Every read and write opens the file and closes it again; a record is
//   always read from the file. The driver keeps a copy of every record only
//   to make the file again: a status file deleted, replaced or cut while
//   the driver runs is made again from it (logged), through a new file
//   renamed into place. A record made anew from nothing gets its group's
//   program files as the start-up set them.
#pragma once

#include <array>
#include <cstdint>

namespace zarn::status {

constexpr int StatusRecSize = 1537;
constexpr int StatusRecCount = 80;
constexpr long StatusFileSize = long(StatusRecSize) * StatusRecCount;  // 122960

// Byte offsets of the fields in the file's record.
namespace StatusOff {
constexpr int Funzione = 0;
constexpr int File = 11;
constexpr int FileObj = 97;
constexpr int FileOb3 = 183;
constexpr int LenRec = 269;
constexpr int NextRecAgg = 271;
constexpr int ProVUD = 275;
constexpr int bakt = 277;
constexpr int ProFunz = 635;
constexpr int FirmFunz = 637;
constexpr int PCFnome = 645;
constexpr int PCFlen = 730;
constexpr int PCFrec = 732;
constexpr int ImgFnome = 734;
constexpr int BufAgg = 819;
constexpr int Decl = 1177;
constexpr int AggFrst = 1535;
constexpr int stato = 1536;
}  // namespace StatusOff

struct TipoFileStatusRec {
    std::array<char, 11> Funzione;   // "Z.", "X.", "W.", "V." or empty
    std::array<char, 86> File;       // archive file of the transfer in progress
    std::array<char, 86> FileObj;    // the group's ".OBJ"
    std::array<char, 86> FileOb3;    // the group's ".OB3"
    int16_t LenRec;                  // "W.": record length
    int32_t NextRecAgg;              // "W.": first record not yet in the image
    uint16_t ProVUD;                 // number of the last firmware request, 0xFFFF none
    std::array<char, 358> bakt;      // reply sent for it
    uint16_t ProFunz;                // firmware dialogue: current list entry
    std::array<char, 8> FirmFunz;    // head of the last firmware request
    std::array<char, 85> PCFnome;
    uint16_t PCFlen;
    uint16_t PCFrec;
    std::array<char, 85> ImgFnome;
    std::array<char, 358> BufAgg;
    std::array<char, 358> Decl;
    int8_t AggFrst;                  // 0 global-load list, 1 update list
    int8_t stato;                    // "W.": type byte of the transfer
};

extern TipoFileStatusRec FileStatusRec;  // the record of the terminal being served

// The record as its 1537 file bytes, and back. Decoding terminates every text
// field inside its array, so a garbage record never yields an unterminated text.
void EncodeStatusRec(const TipoFileStatusRec& rec, unsigned char* out /* StatusRecSize */);
void DecodeStatusRec(const unsigned char* in /* StatusRecSize */, TipoFileStatusRec& rec);

// Creates the file with 80 copies of the cleared working record when it is
// missing (message 6), repairs a file of the wrong length (see above).
void ControlStatusFile();
// The check of ControlStatusFile (made on the descriptor opened for the
// record; the repair only when needed), then record NumeroTerminale into
// FileStatusRec.
// 0 done, 1 failed (logged; FileStatusRec unchanged).
int ReadStatusFile(int NumeroTerminale);
// The same check, then FileStatusRec into record NumeroTerminale with one
// positioned write of the whole record. 0 done, 1 failed (logged).
int WriteStatusFile(int NumeroTerminale);
// Opens the status file itself for reading and writing (never a link's
// target, never blocking; an ordinary file only). -1 when it cannot be
// opened (logged); the caller closes it.
int OpenStatusFile();
// Why the status file may not be used, for the start-up's refusal: it is a
// symbolic link or not an ordinary file. Empty when it is usable or missing.
const char* StatusFileProblem();
// The same two on a status file already open (descriptor from
// OpenStatusFile), for the group set-up at start-up, which reads and writes
// all its records with one open.
int ReadStatusRecFd(int fd, int NumeroTerminale);
int WriteStatusRecFd(int fd, int NumeroTerminale);

// Start-up: forgets what an earlier session held, makes or repairs the file
// (ControlStatusFile), writes an older driver's shadow record
// (RecoverStatusRecord), applies the write-ahead log's entries (OpenLog,
// logged), and checks that a whole file is there. 0, or 1 when the file or
// the log cannot be made or used (logged): the start must stop.
int StartStatusFile();
// An older driver's live shadow record into the status file, and the
// shadow file removed; 0 also when there is none.
int RecoverStatusRecord();
// Terminal NT's program files, for any record of it made anew.
void NoteProgramFiles(int NT, const char* obj, const char* ob3);
// Checkpoints and closes the write-ahead log, and forgets the records in
// hand and the program files (shutdown, or a restart
// inside one process).
void CloseStatusFile();

// Clears the archive-transfer part of the working record (not written).
void BlankStatusRec();
// Clears the firmware-dialogue part of the working record (not written).
void BlankStatusVud2();
// Fresh preload of terminal NT: deletes its image files "*.iNN", clears the
// archive-transfer part of its record on disk, other fields unchanged; the
// removals and the record are one entry of the log, durable on return. 0,
// or -1 (logged) when an image cannot be removed or the entry not made
// durable.
int InitTermFile(int NT);

// "zarnsts.tmp" copied into a caller's buffer (the file helpers fold names
// in place, so every use needs its own copy).
void StatusFileName(char* out, unsigned size);

}  // namespace zarn::status
