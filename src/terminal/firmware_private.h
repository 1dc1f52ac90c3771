// Inside the firmware dialogue only: the working buffers and helpers that its
// files (firmware_*.cpp, image_journal.cpp) share.
#pragma once

#include "terminal/firmware.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <syslog.h>  // the priorities FirmLog takes

namespace zarn::terminal {


extern std::array<char, 716> t1;               // the current list entry
extern std::array<char, FirmBufSize> PCFRIGA;  // one PC record
extern std::array<char, FirmBufSize> IMGFRIGA; // one image record
extern std::array<char, FirmBufSize> Riga;     // one terminal line being built
extern std::array<char, FirmBufSize> PCFile;   // terminal-side name of the current file
extern uint32_t dimensione_file_pc;            // whole records of the open PC file
extern uint32_t dimensione_file_img;           // whole records of the open image file
extern long tempo1, tempo2;
extern int HandlePcFile, HandleImgFile;        // -1 when closed

// The three branches; p is the selector position in r.
void FirmPreload(int nterm, int npro, const char* r, int p);
void FirmLoad(int nterm);
// The image records of the reply being built, kept until FirmStoreReply.
void FirmKeepImageRecord(const char* image, size_t len, uint32_t rec, const char* bytes);
void FirmDropImage();
// Starts a reply to a request with code letter request: drops what an
// earlier reply left and notes the status record as it stands.
void FirmBeginReply(char request);
// The request failed (logged): reply is its failure reply, and
// FirmStoreReply keeps nothing of it.
void FirmFail(const char* reply);
void FirmDownload(int nterm, const char* param);

// The current record number of FileStatusRec (PCFrec and its high part) and
// its store. The high part lives in bytes 1 and 2 of BufAgg, marked by byte
// 3 = 'H', and counts only while BufAgg is an empty text.
uint32_t FirmRecord();
void SetFirmRecord(uint32_t rec);

// Formats CR LF TAB, the text, CR LF into Stampa and hands it to the log at
// level.
void FirmLog(int level, int priority, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Copies text into t, cut to its size.
void FirmReply(const char* text);

}  // namespace zarn::terminal
