/*
 * Helpers for zero-terminated strings that work byte by byte and treat only ASCII letters as
 * having case, whatever the locale.
 */
#include "util/strings.h"

namespace zarn::util {

static char FoldUpper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

char* ToLower(char* s) {
    for (char* p = s; *p; ++p)
        if (*p >= 'A' && *p <= 'Z') *p = char(*p - 'A' + 'a');
    return s;
}

char* AllTrim(const char* Stringa, char* StringaFor) {
    const char* first = Stringa;
    while (*first && IsBlank((unsigned char)*first)) ++first;
    const char* end = first;
    // end moves past each non-blank, so inner blanks survive: " a b " gives "a b". A string of
    // blanks leaves end at first and gives an empty result.
    for (const char* p = first; *p; ++p)
        if (!IsBlank((unsigned char)*p)) end = p + 1;
    // Front to back, so an in-place trim never overtakes its source.
    char* out = StringaFor;
    for (const char* p = first; p < end; ++p) *out++ = *p;
    *out = 0;
    return StringaFor;
}

const char* strstrIgnoreCase(const char* Where2Search, const char* Str2Search) {
    if (!*Str2Search) return nullptr;
    for (const char* start = Where2Search; *start; ++start) {
        if (FoldUpper(*start) != FoldUpper(*Str2Search)) continue;
        const char* w = start;
        const char* k = Str2Search;
        // A partial match falls back to the next start: "ab" in "aab" fails at 0 and matches at 1.
        while (*k && *w && FoldUpper(*w) == FoldUpper(*k)) { ++w; ++k; }
        if (!*k) return start;
    }
    return nullptr;
}

}  // namespace zarn::util
