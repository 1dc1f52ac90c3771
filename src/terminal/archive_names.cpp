// Names of the archive, image and download files, and the checks every
// terminal-supplied name passes before a file is touched.
#include "terminal/archive_private.h"

#include "status/status_file.h"

#include "util/byte_text.h"
#include "util/files.h"
#include "util/strings.h"
#include "core/log_print.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>


namespace zarn::terminal {

// Turns the file name in a terminal's request into archive, image and download names, and refuses
// those that may not be used. The builders leave an empty output rather than a cut name.
// StartArcSeries keeps the accepted name in FileStatusRec, from which ResumeArcSeries refills
// FileCarico for later requests; the transfer functions set Funzione themselves once a request
// succeeds.
std::array<char, 2651> LineaArcVud{};
std::array<char, 276> Rec1Stuffed{};
std::array<char, 86> FileCarico{};
std::array<char, 86> FileAgg{};
std::array<char, 86> FileScarico{};

namespace {

constexpr int NameBufSize = MaxNomeFile + 1;

// Formats into out (86 bytes); on a name too long, leaves out empty.
template <typename... Args>
int FormatName(char* out, const char* format, Args... args) {
    // snprintf returns the full length the name needs, so 85 still fits beside its NUL and 86
    // means it was cut.
    int n = std::snprintf(out, NameBufSize, format, args...);
    if (n < 0 || n > MaxNomeFile) {
        out[0] = 0;
        return 1;
    }
    return 0;
}

// Only printable ASCII: a control byte or a byte above 0x7E in a name is a
// line fault or a trick, never a file the PC meant.
bool PrintableName(const char* name) {
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c; ++c)
        if (*c < 0x20 || *c > 0x7E) return false;
    return true;
}

}  // namespace

long ArcRequestNumber(const char* Param0) {
    if (std::strlen(Param0) < 2) return 0;
    return std::strtol(Param0 + 2, nullptr, 10);
}

int CheckArcName(const char* name) {
    if (std::strlen(name) <= static_cast<size_t>(MaxNomeFile) && PrintableName(name) &&
        util::IsSafeTerminalName(name) && util::StaysInWorkDir(name))
        return 0;
    return RefuseArcName(name);
}

int OpenArcChecked(char* name, int flags, util::FileHandle& f, struct stat* st, int* err) {
    *err = 0;
    f.Close();
    if (!(std::strlen(name) <= static_cast<size_t>(MaxNomeFile) && PrintableName(name) && util::IsSafeTerminalName(name)))
        return RefuseArcName(name);
    char given[NameBufSize];
    CopyArcName(given, name);
    f = util::OpenNamedFile(name, flags & ~O_CREAT, st, 0644, util::FileScope::WorkDir);
    if (f.is_open()) return 0;  // opened beneath the working directory: it stays in it
    *err = errno;
    CopyArcName(name, given);
    if (CheckArcName(name)) return 1;
    errno = *err;
    return 0;
}

int ResumeArcSeriesOpen(char* Tx, const char* funzione, util::FileHandle& f, struct stat* st, int* err) {
    if (std::strcmp(status::FileStatusRec.Funzione.data(), funzione) != 0) {
        Tx[1] = ArcReplyFailed;
        Tx[2] = 0;
        return 1;
    }
    CopyArcName(FileCarico.data(), status::FileStatusRec.File.data());
    return OpenArcChecked(FileCarico.data(), O_RDONLY, f, st, err);
}

int RefuseArcName(const char* name) {
    // Bytes outside printable ASCII are shown as the log shows them: the
    // log stays one plain line whatever the terminal sent.
    std::string shown = util::ShownBytes(name, strnlen(name, 100));
    std::snprintf(core::Stampa.data(), core::Stampa.size(), "%s%s\n", "Nome di file rifiutato: ", shown.c_str());
    core::aprintf(0, LOG_ERR);
    return 1;
}

void CopyArcName(char* out, const char* name) {
    std::snprintf(out, NameBufSize, "%s", name);
}

int GetNomeFileCarico(const char* TipoNomeFile, char* FileCarico, int NumTerm) {
    if (TipoNomeFile[0] == 0) return FormatName(FileCarico, "%s", ".DXX");
    const char* base = TipoNomeFile + 1;
    // Only this bit is tested: type byte 0x44 also selects the numbered extension.
    if (static_cast<unsigned char>(TipoNomeFile[0]) & 0x04)
        return FormatName(FileCarico, "%s.D%02.2d", base, NumTerm);
    return FormatName(FileCarico, "%s%s", base, ".DXX");
}

int GetNomeFileAgg(const char* FileArc, char* FileAgg, int NumTerm) {
    // Up to the extension's dot: a dot followed by another dot or by a path
    // separator belongs to a leading relative path ("..\" or ".\").
    size_t n = 0;
    while (FileArc[n]) {
        // In "..\dati\clienti.d05" the dots at 0 and 1 are skipped and the scan stops at 15. A
        // name without such a dot is kept whole.
        char next = FileArc[n + 1];
        if (FileArc[n] == '.' && next != '.' && next != '\\' && next != '/') break;
        n++;
    }
    if (n > static_cast<size_t>(MaxNomeFile)) {
        FileAgg[0] = 0;
        return 1;
    }
    return FormatName(FileAgg, "%.*s.I%02.2d", static_cast<int>(n), FileArc, NumTerm);
}

int GetNomeFileScarico(const char* NomeFile, char* FileScarico, int NumTerm) {
    return FormatName(FileScarico, "%s%s%02.2d", NomeFile, ".S", NumTerm);
}

int ResumeArcSeries(char* Tx, const char* funzione) {
    if (std::strcmp(status::FileStatusRec.Funzione.data(), funzione) != 0) {
        Tx[1] = ArcReplyFailed;
        Tx[2] = 0;
        return 1;
    }
    if (CheckArcName(status::FileStatusRec.File.data())) return 1;
    CopyArcName(FileCarico.data(), status::FileStatusRec.File.data());
    return 0;
}

int StartArcSeries(const char* Param1, int NumTerm) {
    if (GetNomeFileCarico(Param1, FileCarico.data(), NumTerm)) return RefuseArcName(Param1 + 1);
    util::ToLower(FileCarico.data());
    if (CheckArcName(FileCarico.data())) return 1;
    if (!util::FileExist(FileCarico.data(), util::FileScope::WorkDir)) return 1;
    CopyArcName(status::FileStatusRec.File.data(), FileCarico.data());
    return 0;
}

}  // namespace zarn::terminal
