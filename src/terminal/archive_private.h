// Inside the archive transfers only: the helpers that the four request
// functions share.
#pragma once

#include "terminal/archive.h"
#include "util/files.h"

#include <sys/stat.h>

namespace zarn::terminal {

// The number after a request's two-character code ("X.255" -> 255), read
// like strtol: blanks, sign, digits; none gives 0.
long ArcRequestNumber(const char* Param0);
// 0 when the name may be used for a terminal's transfer: at most 85
// characters, inside the working directory. Otherwise logs
// "Nome di file rifiutato: " and the name, and returns 1.
int CheckArcName(const char* name);
// CheckArcName made by the open itself, for a request that opens the file
// at once: name (checked as text, then folded in place) opened beneath the
// working directory with flags and without O_CREAT, so it has no effect on
// disk. An open that fails is followed by the whole check, whose refusal
// (logged, the name as given) then stands. 0 with f open, or empty with
// *err the open's errno; 1 refused. st receives the open file's fstat.
int OpenArcChecked(char* name, int flags, util::FileHandle& f, struct stat* st, int* err);
// ResumeArcSeries with the series' archive opened that way (O_RDONLY).
int ResumeArcSeriesOpen(char* Tx, const char* funzione, util::FileHandle& f, struct stat* st, int* err);
// Logs that name is refused; returns 1.
int RefuseArcName(const char* name);
// Bounded copy into one of the 86-byte name fields.
void CopyArcName(char* out, const char* name);
// A continuation request of the series funzione: refused with 0x16 0x16
// when another series is under way, or when the stored name is unsafe;
// otherwise FileCarico holds the series' archive. 0 done, 1 refused.
int ResumeArcSeries(char* Tx, const char* funzione);
// The first request of an "X." or "W." series: FileCarico gets the archive
// named by the request's file parameter (type byte first) for terminal
// NumTerm, folded, checked and existing, and the status record keeps it.
// 0 done, 1 refused (logged when the name is refused).
int StartArcSeries(const char* Param1, int NumTerm);

}  // namespace zarn::terminal
