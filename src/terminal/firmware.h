// The firmware dialogue: the terminal requests "B." (preload from the group's
// object file), "C." (archive load and update from the PC files) and "D."
// (download of the terminal's archives into PC files). One reply per request,
// left in t; everything kept between two requests of a terminal lives in its
// status record FileStatusRec, which the caller reads before and writes after.
//
// Rules of this implementation where the dialogue's format leaves room:
// - "C.": a line that does not fit the reply any more is not carried over in
//   BufAgg: its record is left unhandled (not yet written into the image) and
//   is read again as the first line of the next reply. The replies are the
//   same, but a series reset between the two requests loses nothing: the
//   record is still different from the image, so a later update sends it.
//   A line that is longer than a reply by itself goes alone in one reply.
// - "C.": when the PC file or the image file cannot be opened, read or
//   written, the failure is logged, the lines already built are sent, and the
//   file stays in progress at the record that failed: the next "C." request
//   tries again from there, so a file that cannot be read is never finished.
// - "C.": an entry whose file names do not fit the status record (84
//   characters) or whose record would be longer than 357 bytes is logged and
//   passed over, like an entry whose PC file is missing.
// - "D.": when the download file cannot be prepared, opened or written, or
//   its entry cannot be used, the failure is logged and the reply is 0x01,
//   never the 0x03 that tells the terminal its records are stored; the
//   series stays where it was, so the terminal's next request tries again.
//   Values that do not fit their field are stored cut (see field
//   conversion) and logged.
// - Record numbers run past 65 535 for large files: the status record keeps
//   the low 16 bits in PCFrec and the high 16 bits in the spare bytes of the
//   empty BufAgg text (see FirmRecord). Numbered lines carry the whole
//   number in decimal.
// - A time allowance of 0 or less in ConfigRec counts as 40 seconds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zarn::terminal {

constexpr int FirmBufSize = 358;  // working buffers of the dialogue
constexpr int FirmLineMax = 254;  // a "C." reply joins lines up to this length

extern std::array<char, FirmBufSize> t;  // the reply, at most 357 characters

// Serves request r (code letter first, the terminal digit already removed) of
// terminal nterm; npro is the number after the two-character code.
// Returns 0 when r does not begin with 'B', 'C' or 'D' (nothing done, t not
// set), otherwise 1 with the reply in t.
int gest_firmware(int nterm, int npro, const char* r);

// Writes terminal nterm's status record (FileStatusRec, holding the reply
// just built), after keeping the image records of a "C." reply in the
// terminal's journal. FirmApplyImage, called once the reply is sent, then
// writes them into the image, so that image and record stay in step if the
// driver is stopped at any point (see image_journal.cpp). Returns 0 when
// the reply is recorded. Otherwise (the journal or the record could not be
// written; logged) 1, and t holds the request's failure reply instead:
// 0x01 for "D.", empty for "C."; FileStatusRec then holds the record as
// the request began, its saved reply empty, for the caller to write back,
// so the next request does the same work again. A "D." whose file could
// not be stored fails the same way.
int FirmStoreReply(int nterm);
void FirmApplyImage(int nterm);
// Before a "C." of terminal nterm: the records of a recorded reply whose
// image could not be written (its journal still live) go into the image.
// False when they still cannot (logged); the request then fails.
bool FirmCatchUpImage(int nterm);
// At start-up, before any request: carries into the images the records of
// replies that were recorded before the driver stopped.
void FirmRecoverImages();

// The log lines of a file that fails, at level 0, shared with the archive
// transfers so that every failing file of a terminal is told alike: a
// load or image file (name) failed (what) with errno err, and a download
// file.
void FirmLoadError(int nterm, const char* what, const char* name, int err);
void FirmDownloadError(int nterm, const char* name, const char* what, int err);

}  // namespace zarn::terminal
