// The program object file: decoding of its records, the header read at
// start-up and the lookups of the lines of its seven sections.
#include "terminal/object_file.h"

#include "status/status_file.h"
#include "util/files.h"
#include "util/little_endian.h"
#include "core/log_print.h"
#include "core/main_window.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>


namespace zarn::terminal {

// Ties the structs to the file layout at compile time: a field added or resized moves the ones
// after it and stops the build. Rest, for one, starts at 117 and its 143 bytes end at 260.
static_assert(offsetof(s_HeadOBJ, Message) == HeadOff::Message);
static_assert(offsetof(s_HeadOBJ, VUD2) == HeadOff::VUD2);
static_assert(offsetof(s_HeadOBJ, BARCODE) == HeadOff::BARCODE);
static_assert(offsetof(s_HeadOBJ, LASTFUNPACK) == HeadOff::LASTFUNPACK);
static_assert(offsetof(s_HeadOBJ, LASTPASSW) == HeadOff::LASTPASSW);
static_assert(offsetof(s_HeadOBJ, LASTFILEPACK) == HeadOff::LASTFILEPACK);
static_assert(offsetof(s_HeadOBJ, LASTAGGFIRST) == HeadOff::LASTAGGFIRST);
static_assert(offsetof(s_HeadOBJ, LASTAGGFILES) == HeadOff::LASTAGGFILES);
static_assert(offsetof(s_HeadOBJ, LASTSCARFILES) == HeadOff::LASTSCARFILES);
static_assert(offsetof(s_HeadOBJ, EndLine) == HeadOff::EndLine);
static_assert(offsetof(s_HeadOBJ, Rest) == HeadOff::Rest);
static_assert(sizeof(s_HeadOBJ) == RecOBJSize);
static_assert(offsetof(s_LineOBJ, Lun) == LineOff::Lun);
static_assert(offsetof(s_LineOBJ, Linea) == LineOff::Linea);
static_assert(offsetof(s_LineOBJ, EndLine) == LineOff::EndLine);
static_assert(sizeof(s_LineOBJ) == RecOBJSize);
static_assert(sizeof(u_RecOBJ) == RecOBJSize);

std::array<u_RecOBJ, MaxGroupsOBJ> TestaOBJ{};
// One line buffer per group, overwritten by the next lookup; GetLine copies the text out, so
// nothing may rely on it lasting.
std::array<u_RecOBJ, MaxGroupsOBJ> RecOBJ{};
std::array<int16_t, MaxGroupsOBJ> VUD2{};
// The lookups take their limits from these counts, not from TestaOBJ, which GetBarcPerVUD may
// refresh later.
std::array<int16_t, MaxGroupsOBJ> LASTFUNPACK{};
std::array<int16_t, MaxGroupsOBJ> LASTPASSW{};
std::array<int16_t, MaxGroupsOBJ> LASTFILEPACK{};
std::array<int16_t, MaxGroupsOBJ> LASTAGGFIRST{};
std::array<int16_t, MaxGroupsOBJ> LASTAGGFILES{};
std::array<int16_t, MaxGroupsOBJ> LASTSCARFILES{};
std::array<int16_t, MaxTerminals> GROUPVUD{};
int16_t GRP = 0;

namespace {

bool ValidGroup(int g) { return g >= 0 && g < MaxGroupsOBJ; }

enum class Record { Read, Missing, Failed };

// Reads record k (from 0) of the group's object file: Read only when all its
// bytes are there; Failed when the file could not be opened or read (logged).
Record ReadRecord(long k, unsigned char* bytes) {
    if (k < 0) return Record::Missing;
    char name[sizeof status::FileStatusRec.FileObj];
    std::memcpy(name, status::FileStatusRec.FileObj.data(), sizeof name);
    name[sizeof name - 1] = 0;
    if (name[0] == 0) return Record::Missing;
    errno = 0;
    int got = util::ReadFromFile(name, reinterpret_cast<char*>(bytes), long(RecOBJSize) * k + 1, RecOBJSize);
    if (got == RecOBJSize) return Record::Read;
    if (got >= 0 || errno == 0 || errno == ENOENT) return Record::Missing;  // the file ends before it, or is none
    char line[200];
    std::snprintf(line, sizeof line, "File programma %s: lettura del record %ld fallita (%s)", name, k,
                  std::strerror(errno ? errno : EIO));
    core::LogLine(LOG_ERR, line);
    return Record::Failed;
}

// Line lookup shared by all but the barcode: record k when valid, else the
// failure result. False when the record could not be read (StrRit empty).
bool GetLine(bool valid, long k, char* StrRit, const char* failure) {
    std::snprintf(StrRit, 256, "%s", failure);
    if (!valid || k < 1 || !ValidGroup(GRP)) return true;
    unsigned char bytes[RecOBJSize];
    Record r = ReadRecord(k, bytes);
    if (r == Record::Failed) StrRit[0] = 0;
    if (r != Record::Read) return r != Record::Failed;
    s_LineOBJ& line = RecOBJ[GRP].line;
    DecodeLineOBJ(bytes, line);
    if (line.Lun < 0 || line.Lun > int(sizeof line.Linea)) return true;
    size_t n = 0;
    while (n < size_t(line.Lun) && line.Linea[n] != 0) ++n;
    std::memcpy(StrRit, line.Linea.data(), n);
    StrRit[n] = 0;
    return true;
}

// Start of each section after the functions, from the sizes of group GRP.
long PassBase() { return 1L + LASTFUNPACK[GRP]; }
// The password section holds P + 1 passwords and P data records, 2P + 1 in all. With F = 10 and P
// = 3 it fills records 11 to 17 and the file pack starts at 18. GRP must be valid before any of
// these bases is called.
long PackBase() { return 2L + LASTFUNPACK[GRP] + 2L * LASTPASSW[GRP]; }
long AggFirstBase() { return PackBase() + LASTFILEPACK[GRP]; }
long AggFilesBase() { return AggFirstBase() + LASTAGGFIRST[GRP]; }
// Sections lie back to back, so each start adds the count before it: from 18, with FP = 4, AF = 2
// and AG = 5, this gives 29.
long ScarBase() { return AggFilesBase() + LASTAGGFILES[GRP]; }

}  // namespace

void DecodeHeadOBJ(const unsigned char* in, s_HeadOBJ& h) {
    std::memcpy(h.Message.data(), in + HeadOff::Message, h.Message.size());
    h.VUD2 = int16_t(util::GetLe16(in + HeadOff::VUD2));
    std::memcpy(h.BARCODE.data(), in + HeadOff::BARCODE, h.BARCODE.size());
    h.LASTFUNPACK = int16_t(util::GetLe16(in + HeadOff::LASTFUNPACK));
    h.LASTPASSW = int16_t(util::GetLe16(in + HeadOff::LASTPASSW));
    h.LASTFILEPACK = int16_t(util::GetLe16(in + HeadOff::LASTFILEPACK));
    h.LASTAGGFIRST = int16_t(util::GetLe16(in + HeadOff::LASTAGGFIRST));
    h.LASTAGGFILES = int16_t(util::GetLe16(in + HeadOff::LASTAGGFILES));
    h.LASTSCARFILES = int16_t(util::GetLe16(in + HeadOff::LASTSCARFILES));
    std::memcpy(h.EndLine.data(), in + HeadOff::EndLine, h.EndLine.size());
    std::memcpy(h.Rest.data(), in + HeadOff::Rest, h.Rest.size());
}

void DecodeLineOBJ(const unsigned char* in, s_LineOBJ& l) {
    l.Lun = int16_t(util::GetLe16(in + LineOff::Lun));
    std::memcpy(l.Linea.data(), in + LineOff::Linea, l.Linea.size());
    std::memcpy(l.EndLine.data(), in + LineOff::EndLine, l.EndLine.size());
}

void EncodeHeadOBJ(const s_HeadOBJ& h, unsigned char* out) {
    std::memcpy(out + HeadOff::Message, h.Message.data(), h.Message.size());
    util::PutLe16(out + HeadOff::VUD2, uint16_t(h.VUD2));
    std::memcpy(out + HeadOff::BARCODE, h.BARCODE.data(), h.BARCODE.size());
    util::PutLe16(out + HeadOff::LASTFUNPACK, uint16_t(h.LASTFUNPACK));
    util::PutLe16(out + HeadOff::LASTPASSW, uint16_t(h.LASTPASSW));
    util::PutLe16(out + HeadOff::LASTFILEPACK, uint16_t(h.LASTFILEPACK));
    util::PutLe16(out + HeadOff::LASTAGGFIRST, uint16_t(h.LASTAGGFIRST));
    util::PutLe16(out + HeadOff::LASTAGGFILES, uint16_t(h.LASTAGGFILES));
    util::PutLe16(out + HeadOff::LASTSCARFILES, uint16_t(h.LASTSCARFILES));
    std::memcpy(out + HeadOff::EndLine, h.EndLine.data(), h.EndLine.size());
    std::memcpy(out + HeadOff::Rest, h.Rest.data(), h.Rest.size());
}

void EncodeLineOBJ(const s_LineOBJ& l, unsigned char* out) {
    util::PutLe16(out + LineOff::Lun, uint16_t(l.Lun));
    std::memcpy(out + LineOff::Linea, l.Linea.data(), l.Linea.size());
    std::memcpy(out + LineOff::EndLine, l.EndLine.data(), l.EndLine.size());
}

// VUD2 and the header in TestaOBJ stay as they are. With a count of 0 a lookup such as GetFilePack
// refuses every number.
void ClearGroupOBJ(int g) {
    if (!ValidGroup(g)) return;
    LASTFUNPACK[g] = 0;
    LASTPASSW[g] = 0;
    LASTFILEPACK[g] = 0;
    LASTAGGFIRST[g] = 0;
    LASTAGGFILES[g] = 0;
    LASTSCARFILES[g] = 0;
}

int ReadTestaOBJ(int g, char* NomeObj) {
    if (!ValidGroup(g)) return 1;
    unsigned char bytes[RecOBJSize];
    char line[200];
    int got = util::ReadFromFile(NomeObj, reinterpret_cast<char*>(bytes), 1, RecOBJSize);
    if (got != RecOBJSize) {
        std::snprintf(line, sizeof line, "File programma %s: intestazione incompleta (%d byte), ignorata",
                      NomeObj, got < 0 ? 0 : got);
        core::LogLine(LOG_ERR, line);
        return 1;
    }
    s_HeadOBJ head;
    DecodeHeadOBJ(bytes, head);
    if (head.LASTFUNPACK < 0 || head.LASTPASSW < 0 || head.LASTFILEPACK < 0 || head.LASTAGGFIRST < 0 ||
        head.LASTAGGFILES < 0 || head.LASTSCARFILES < 0) {
        std::snprintf(line, sizeof line, "File programma %s: intestazione errata, ignorata", NomeObj);
        core::LogLine(LOG_ERR, line);
        return 1;
    }
    TestaOBJ[g].head = head;
    VUD2[g] = head.VUD2;
    LASTFUNPACK[g] = head.LASTFUNPACK;
    LASTPASSW[g] = head.LASTPASSW;
    LASTFILEPACK[g] = head.LASTFILEPACK;
    LASTAGGFIRST[g] = head.LASTAGGFIRST;
    LASTAGGFILES[g] = head.LASTAGGFILES;
    LASTSCARFILES[g] = head.LASTSCARFILES;
    return 0;
}

// Function n is record n + 1, after the header: with F = 10, numbers 0 to 9 are records 1 to 10.
void GetFunzPerVUD(int NumProgr, char* StrRit) {
    bool ok = ValidGroup(GRP) && NumProgr >= 0 && NumProgr < LASTFUNPACK[GRP];
    GetLine(ok, 1L + NumProgr, StrRit, "\x02");
}

// Password and data of a level are neighbours: with F = 10, level 2 has its password in record 15
// and its data in 16. The last level P has a password but no data, hence the two limits.
void GetPsswdPerVUD(int NumProgr, char* StrRit, int mode) {
    if (!ValidGroup(GRP)) {
        // Must return before PassBase, which indexes the tables by GRP.
        StrRit[0] = 0;
        return;
    }
    int16_t P = LASTPASSW[GRP];
    bool ok = NumProgr >= 0 && (mode == 0 ? NumProgr <= P : NumProgr < P);
    long k = PassBase() + 2L * NumProgr + (mode == 0 ? 0 : 1);
    GetLine(ok, k, StrRit, "");
}

void GetBarcPerVUD(char* StrRit) {
    StrRit[0] = 0;
    if (!ValidGroup(GRP)) {
        std::snprintf(StrRit, 256, " ");
        return;
    }
    unsigned char bytes[RecOBJSize];
    // A failed read keeps the header of the start-up.
    if (ReadRecord(0, bytes) == Record::Read) DecodeHeadOBJ(bytes, TestaOBJ[GRP].head);
    const std::array<char, 20>& barcode = TestaOBJ[GRP].head.BARCODE;
    size_t n = 0;
    while (n < 19 && barcode[n] != 0) ++n;
    while (n > 0 && barcode[n - 1] == ' ') --n;
    if (n == 0) {
        std::snprintf(StrRit, 256, " ");
        return;
    }
    std::memcpy(StrRit, barcode.data(), n);
    StrRit[n] = 0;
}

// The start is worked out only when ok holds, as it needs a valid GRP; otherwise k is 0, which
// GetLine refuses as well.
void GetFilePack(char* StrRit, int NumProg) {
    bool ok = ValidGroup(GRP) && NumProg >= 0 && NumProg < LASTFILEPACK[GRP];
    GetLine(ok, ok ? PackBase() + NumProg : 0, StrRit, "");
}

bool GetAggFirst(char* StrRit, int NumProg) {
    bool ok = ValidGroup(GRP) && NumProg >= 0 && NumProg < LASTAGGFIRST[GRP];
    return GetLine(ok, ok ? AggFirstBase() + NumProg : 0, StrRit, "");
}

bool GetAggFiles(char* StrRit, int NumProg) {
    bool ok = ValidGroup(GRP) && NumProg >= 0 && NumProg < LASTAGGFILES[GRP];
    return GetLine(ok, ok ? AggFilesBase() + NumProg : 0, StrRit, "");
}

bool GetScarFiles(char* StrRit, int NumProg) {
    bool ok = ValidGroup(GRP) && NumProg >= 0 && NumProg < LASTSCARFILES[GRP];
    return GetLine(ok, ok ? ScarBase() + NumProg : 0, StrRit, "");
}

}  // namespace zarn::terminal
