// Conversion of archive records between the PC's fixed-width form and the
// terminal's form of fields separated by 0x01, driven by a field declaration
// such as "S5U2D3", and the names built from the object file's list entries.
//
// Declarations. A field is a letter and the decimal number after it:
// 'S' text of that width; 'U', 'I', 'D' numeric of size code 1-3 (widths 3,
// 5, 7 / 4, 6, 8) or 1-4 for 'D' (5, 7, 9, 11); any other letter a
// placeholder (width 0, empty value). Rules for declarations outside that:
// - The number is every digit after the letter, so a field takes one
//   character plus its digits: "S05" is a text of width 5 in 3 characters,
//   "S1000" one of width 1000 in 5, and a letter without digits is number 0
//   in one character. Well-formed declarations step exactly as 2, 3 or 4.
// - A numeric size code outside its table (0, 4 for 'U'/'I', 5 and more)
//   makes the field a placeholder: it takes no room in the PC record.
// Terminal to PC record (every record comes out exactly the declaration's
// record length, widths + 3, and ends in 0x40 CR LF):
// - A text value longer than its width is cut to the width.
// - A numeric value longer than its width is written as that many '*', the
//   usual overflow mark, rather than as a wrong number.
// - A placeholder skips the whole value in its place, up to and past the
//   byte that ends it, so the fields after it stay in step; a non-empty
//   value there is dropped.
// - Values after the last declared field have no place and are dropped.
// - Each of these cuts is counted in the result so the caller can log it.
// PC to terminal record: a byte that cannot travel inside a terminal line
// (below 0x20, and 0x7F) is taken as a blank: sent as a blank inside a text
// value, and, as any blank, dropped from a numeric value and from a text's
// end. A NUL is ordinary padding; any other such byte means a damaged record
// and is counted so the caller can log it (a CR or 0x1E would break the
// reply's frame, 0x01 and 0x0C would shift the record's later fields).
#pragma once

#include <array>
#include <cstddef>

namespace zarn::terminal {

// Buffers of these routines: records and declarations 358 bytes, the file
// names kept in the status record 85.
constexpr size_t FieldRecSize = 358;
constexpr size_t FieldNameSize = 85;

extern std::array<char, FieldRecSize> t2;  // file-pack record read by GetDeclare

// PC record bas (baslen bytes; past them everything counts as blank) to the
// terminal record VUD. Returns 0, or 1 when VUD (VUDsize bytes) could not
// hold the whole record and it was cut; VUD is always terminated. damaged,
// when given, receives how many bytes of the fields were control bytes other
// than NUL, or 0x7F.
int CampBASICtoVUD(const char* Decl, const char* bas, size_t baslen, char* VUD, size_t VUDsize,
                   size_t* damaged = nullptr);
// True for the bytes the PC to terminal conversion turns into blanks.
bool FieldByteCannotTravel(unsigned char c);
// Terminal record VUD (its first VUDlen bytes, or up to a NUL) to the PC
// record bas, of exactly DeclRecordLength(Decl) bytes plus a terminator.
// Returns how many values did not fit (cut, marked or dropped), or -1 when the
// record does not fit bassize (bas is then empty).
int CampVUDtoBASIC(const char* Decl, const char* VUD, size_t VUDlen, char* bas, size_t bassize);
// The PC record length of a declaration: its widths plus the 3 closing bytes.
size_t DeclRecordLength(const char* Decl);

// Appends nterm formatted "%2i" to dest (size bytes), a leading blank made
// '0': "05", "42". Returns 0, or 1 when it did not fit (dest unchanged).
int ForFileRel(int nterm, char* dest, size_t size);
// A global-load or update list entry "NAME;<flag1><flag2><prefix>" into the
// terminal-side name (FieldRecSize), its declaration (FieldRecSize) and the
// PC and image file names (FieldNameSize each). An empty entry empties the
// three names and leaves Decl. Returns 0, or 1 when a file name does not fit
// FieldNameSize: both file names are then empty (never a cut name).
int ForAggFile(int nterm, const char* RigaAgg, char* VUDFile, char* Decl, char* PCFile, char* ImgFile);
// A download list entry "NAME;<prefix>" into the terminal-side name, its
// declaration and the download file name. An empty entry empties VUDFile
// only. Returns 0, or 1 when the file name does not fit (PCFile empty).
int ForScarFile(int nterm, const char* RigaScar, char* VUDFile, char* Decl, char* PCFile);
// The declaration of terminal-side file fil from the group's file pack
// (empty when no record names it). Decl holds FieldRecSize bytes.
void GetDeclare(const char* fil, char* Decl);

}  // namespace zarn::terminal
