// File helpers over POSIX files. Every name is folded to lower case in the
// caller's buffer first, then mapped from its DOS form to a Linux path
// (DosNameToPath). Byte positions count from 1; length + 1 is the end.
#pragma once

#include <array>
#include <cstdint>

// Open modes. Sharing is advisory (flock): "others may not write" takes a
// shared lock, "exclusive" an exclusive one; a lock that cannot be had at
// once does not stop the open.
enum : int {
    OF_READ_DENYWRITE = 0x20,
    OF_WRITE_DENYWRITE = 0x21,
    OF_READWRITE_DENYWRITE = 0x22,
    OF_READWRITE_EXCLUSIVE = 0x12,
};

// Where a name may lead. Names that a terminal sends, and the names made
// from them, stay beneath the working directory whatever it holds
// (OpenBeneath: a link that leads out fails with EXDEV or ELOOP); the
// others are opened as given.
enum class FileScope { Anywhere, WorkDir };

// Opens NomeFile (folded and mapped) in one of the modes above; returns a
// descriptor or -1. Writing modes do not create the file.
int OpenFile(char* NomeFile, int mode, FileScope scope = FileScope::Anywhere);
void CloseFile(int hfile);
// Reads up to n bytes at 1-based position offset of an open file; returns
// the count (short only at the end of the file) or -1.
long ReadAt(int hfile, char* buf, long n, long offset);

int FileExist(char* file, FileScope scope = FileScope::Anywhere);
void CreateFile(char* NomeFile, FileScope scope = FileScope::Anywhere);
void DeleteFile(char* NomeFile, FileScope scope = FileScope::Anywhere);
int TruncFile(char* FileDaTroncare, long LongOffset, FileScope scope = FileScope::Anywhere);
long LenOfFile(int hfile);
int ReadFromFile(char* file, char* Line, long offset, long NumCar, FileScope scope = FileScope::Anywhere);
int WriteToFile(char* file, const char* linea, long offset, int NumCar, FileScope scope = FileScope::Anywhere);

extern std::array<char, 151> FindFile_Name;
int FindFirst(char* file);
int FindNext();

// A DOS-style name as a Linux path: backslashes become slashes, and a drive
// letter ("C:") is dropped, so "C:\DATI\CLI.DAT" names "/dati/cli.dat" and
// "C:CLI.DAT" names "cli.dat" in the working directory. Cut to out's size.
void DosNameToPath(const char* name, char* out, unsigned out_size);

// A name sent by a terminal may only name a file inside the working
// directory: not absolute (after mapping), no drive letter, no ".." part.
bool IsSafeTerminalName(const char* name);

// The name, folded and mapped, does not lead out of the working directory
// through a symbolic link (ResolvesBeneath); the caller's buffer is kept.
bool StaysInWorkDir(const char* name);
