// ASCII-only string helpers: case folding, blank trimming, case-blind search.
#pragma once

namespace zarn::util {

// A blank is one of TAB, LF, VT, FF, CR and space; nothing else.
inline bool IsBlank(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Folds 'A'..'Z' to lower case in place; returns s.
char* ToLower(char* s);
// Copies Stringa without leading and trailing blanks into StringaFor (which
// may be Stringa itself); returns StringaFor.
char* AllTrim(const char* Stringa, char* StringaFor);
// Leftmost case-blind occurrence of Str2Search in Where2Search, or nullptr;
// an empty Str2Search is never found.
const char* strstrIgnoreCase(const char* Where2Search, const char* Str2Search);

}  // namespace zarn::util
