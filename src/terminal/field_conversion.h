// Conversion of archive records between the PC's fixed-width form and the
// terminal's form of fields separated by 0x01, driven by a field declaration
// such as "S5U2D3", and the names built from the object file's list entries.
#pragma once

#include <cstddef>

// Buffers of these routines: records and declarations 358 bytes, the file
// names kept in the status record 85.
constexpr size_t FieldRecSize = 358;
constexpr size_t FieldNameSize = 85;

// PC record bas (baslen bytes; past them everything counts as blank) to the
// terminal record VUD (at most VUDsize - 1 characters, always terminated).
void CampBASICtoVUD(const char* Decl, const char* bas, size_t baslen, char* VUD, size_t VUDsize);
// Terminal record VUD to the PC record bas, always exactly the declaration's
// record length (widths + 3) when it fits bassize; returns how many values did
// not fit their field (cut to it, see field_conversion.cpp), or -1 when the
// record does not fit bassize (bas is then empty).
int CampVUDtoBASIC(const char* Decl, const char* VUD, char* bas, size_t bassize);
// The PC record length of a declaration: its widths plus the 3 closing bytes.
size_t DeclRecordLength(const char* Decl);

// Appends nterm in two digits ("05", "42") to dest, which holds size bytes.
void ForFileRel(int nterm, char* dest, size_t size);
// A global-load or update list entry "NAME;<flag1><flag2><prefix>" into the
// terminal-side name (FieldRecSize), its declaration (FieldRecSize) and the
// PC and image file names (FieldNameSize each). An empty entry empties the
// three names and leaves Decl.
void ForAggFile(int nterm, const char* RigaAgg, char* VUDFile, char* Decl, char* PCFile, char* ImgFile);
// A download list entry "NAME;<prefix>" into the terminal-side name, its
// declaration and the download file name. An empty entry empties VUDFile only.
void ForScarFile(int nterm, const char* RigaScar, char* VUDFile, char* Decl, char* PCFile);
// The declaration of terminal-side file fil from the group's file pack
// (empty when no record names it). Decl holds FieldRecSize bytes.
void GetDeclare(const char* fil, char* Decl);
