// Record field conversion and the file names of the archive lists.
#include "terminal/field_conversion.h"

#include "terminal/object_file.h"

#include <cstdio>
#include <cstring>

namespace zarn::terminal {

std::array<char, FieldRecSize> t2{};

namespace {

// A blank of this conversion: any byte from 0x00 to 0x20, and 0x7F.
bool IsFieldBlank(unsigned char c) { return c <= 0x20 || c == 0x7F; }

// Numbers are read as far as their digits go; beyond this they only mean
// "too wide for any buffer".
constexpr unsigned long kNumberCap = 100000;

struct Field {
    char letter;
    size_t width;  // bytes in the PC record; 0 for a placeholder
    bool used;     // 'S', 'U', 'I', 'D' with a width from the table
};

// Reads the field at Decl[pos]; returns the characters it takes.
size_t ReadField(const char* Decl, size_t pos, Field& f) {
    f.letter = Decl[pos];
    size_t step = 1;
    unsigned long number = 0;
    while (Decl[pos + step] >= '0' && Decl[pos + step] <= '9') {
        if (number < kNumberCap) number = number * 10 + unsigned(Decl[pos + step] - '0');
        ++step;
    }
    f.width = 0;
    f.used = false;
    switch (f.letter) {
    case 'S':
        f.width = number;
        f.used = true;
        break;
    case 'U':
        if (number >= 1 && number <= 3) f.width = 2 * number + 1;
        break;
    case 'I':
        if (number >= 1 && number <= 3) f.width = 2 * number + 2;
        break;
    case 'D':
        if (number >= 1 && number <= 4) f.width = 2 * number + 3;
        break;
    }
    if (f.letter != 'S') f.used = f.width > 0;
    return step;
}

// Bounded appending into a terminated text of size bytes.
struct Out {
    char* buf;
    size_t size;
    size_t len;
    bool cut;
    void Put(char c) {
        if (len + 1 < size) buf[len++] = c;
        else cut = true;
    }
};

}  // namespace

size_t DeclRecordLength(const char* Decl) {
    size_t total = 3;
    Field f;
    for (size_t pos = 0; Decl[pos];) {
        pos += ReadField(Decl, pos, f);
        total += f.width;
    }
    return total;
}

bool FieldByteCannotTravel(unsigned char c) { return c < 0x20 || c == 0x7F; }

int CampBASICtoVUD(const char* Decl, const char* bas, size_t baslen, char* VUD, size_t VUDsize,
                   size_t* damaged) {
    if (damaged) *damaged = 0;
    if (VUDsize == 0) return 1;
    Out out{VUD, VUDsize, 0, false};
    size_t rp = 0;  // read position in bas
    bool first = true;
    Field f;
    for (size_t pos = 0; Decl[pos];) {
        pos += ReadField(Decl, pos, f);
        if (!first) out.Put('\x01');
        first = false;
        if (!f.used) continue;
        // The field's bytes that the record holds.
        size_t begin = rp < baslen ? rp : baslen;
        size_t end = rp + f.width < baslen ? rp + f.width : baslen;
        rp += f.width;
        if (damaged) {
            for (size_t i = begin; i < end; ++i) {
                unsigned char c = (unsigned char)bas[i];
                if (c != 0 && FieldByteCannotTravel(c)) ++*damaged;
            }
        }
        if (f.letter == 'S') {
            while (end > begin && IsFieldBlank((unsigned char)bas[end - 1])) --end;
            for (size_t i = begin; i < end; ++i)
                out.Put(FieldByteCannotTravel((unsigned char)bas[i]) ? ' ' : bas[i]);
        } else {
            for (size_t i = begin; i < end; ++i)
                if (!IsFieldBlank((unsigned char)bas[i])) out.Put(bas[i]);
        }
    }
    VUD[out.len] = 0;
    return out.cut ? 1 : 0;
}

int CampVUDtoBASIC(const char* Decl, const char* VUD, size_t VUDlen, char* bas, size_t bassize) {
    if (bassize == 0) return -1;
    if (DeclRecordLength(Decl) + 1 > bassize) {
        bas[0] = 0;
        return -1;
    }
    size_t rp = 0;  // read position in VUD
    size_t out = 0;
    int cut = 0;
    Field f;
    auto ended = [&](size_t i) { return i >= VUDlen || VUD[i] == 0; };
    for (size_t pos = 0; Decl[pos];) {
        pos += ReadField(Decl, pos, f);
        // The value runs to the next byte below 0x20.
        size_t begin = rp;
        while (!ended(rp) && (unsigned char)VUD[rp] >= 0x20) ++rp;
        size_t len = rp - begin;
        if (!ended(rp)) ++rp;  // past the byte that ended the value
        if (!f.used) {
            if (len > 0) ++cut;  // a placeholder holds no value
            continue;
        }
        if (len > f.width) {
            ++cut;
            if (f.letter == 'S') {
                std::memcpy(bas + out, VUD + begin, f.width);
            } else {
                std::memset(bas + out, '*', f.width);
            }
        } else if (f.letter == 'S') {
            std::memcpy(bas + out, VUD + begin, len);
            std::memset(bas + out + len, ' ', f.width - len);
        } else {
            std::memset(bas + out, ' ', f.width - len);
            std::memcpy(bas + out + f.width - len, VUD + begin, len);
        }
        out += f.width;
    }
    if (!ended(rp)) ++cut;  // values beyond the declared fields have no place
    bas[out++] = '@';
    bas[out++] = '\r';
    bas[out++] = '\n';
    bas[out] = 0;
    return cut;
}

int ForFileRel(int nterm, char* dest, size_t size) {
    size_t len = std::strlen(dest);
    char digits[16];
    int n = std::snprintf(digits, sizeof digits, "%2i", nterm);
    if (n < 0 || len + size_t(n) + 1 > size) return 1;
    if (digits[0] < '0') digits[0] = '0';
    std::memcpy(dest + len, digits, size_t(n) + 1);
    return 0;
}

namespace {

// prefix (plen bytes) + name folded to lower case + ending, then NN when
// rel is set, into out (FieldNameSize). 0, or 1 when it does not fit.
int BuildName(int nterm, const char* prefix, size_t plen, const char* name, const char* ending, bool rel,
              char* out) {
    char buf[FieldNameSize];
    size_t nlen = std::strlen(name);
    size_t elen = std::strlen(ending);
    if (plen + nlen + elen + 1 > sizeof buf) {
        out[0] = 0;
        return 1;
    }
    std::memcpy(buf, prefix, plen);
    for (size_t i = 0; i < nlen; ++i) {
        char c = name[i];
        buf[plen + i] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    std::memcpy(buf + plen + nlen, ending, elen + 1);
    if (rel && ForFileRel(nterm, buf, sizeof buf) != 0) {
        out[0] = 0;
        return 1;
    }
    std::memcpy(out, buf, std::strlen(buf) + 1);
    return 0;
}

// The entry's text before its first ';' into VUDFile; returns the rest
// after the ';', or nullptr when there is none.
const char* TakeName(const char* entry, char* VUDFile) {
    const char* semi = std::strchr(entry, ';');
    size_t n = semi ? size_t(semi - entry) : std::strlen(entry);
    if (n > FieldRecSize - 1) n = FieldRecSize - 1;  // a list line holds at most 255
    std::memcpy(VUDFile, entry, n);
    VUDFile[n] = 0;
    return semi ? semi + 1 : nullptr;
}

}  // namespace

int ForAggFile(int nterm, const char* RigaAgg, char* VUDFile, char* Decl, char* PCFile, char* ImgFile) {
    if (RigaAgg[0] == 0) {
        VUDFile[0] = PCFile[0] = ImgFile[0] = 0;
        return 0;
    }
    const char* rest = TakeName(RigaAgg, VUDFile);
    char flag1 = 0, flag2 = 0;
    const char* prefix = "";
    if (rest) {
        if (*rest) flag1 = *rest++;
        if (*rest) flag2 = *rest++;
        prefix = rest;
    }
    GetDeclare(VUDFile, Decl);
    size_t plen = std::strlen(prefix);
    int rc = flag1 == 'R' ? BuildName(nterm, prefix, plen, VUDFile, ".d", true, PCFile)
                          : BuildName(nterm, prefix, plen, VUDFile, ".dxx", false, PCFile);
    if (flag2 == 'I') rc |= BuildName(nterm, prefix, plen, VUDFile, ".i", true, ImgFile);
    else ImgFile[0] = 0;
    if (rc) PCFile[0] = ImgFile[0] = 0;
    return rc;
}

int ForScarFile(int nterm, const char* RigaScar, char* VUDFile, char* Decl, char* PCFile) {
    if (RigaScar[0] == 0) {
        VUDFile[0] = 0;
        return 0;
    }
    const char* prefix = TakeName(RigaScar, VUDFile);
    if (!prefix) prefix = "";
    GetDeclare(VUDFile, Decl);
    return BuildName(nterm, prefix, std::strlen(prefix), VUDFile, ".s", true, PCFile);
}

void GetDeclare(const char* fil, char* Decl) {
    Decl[0] = 0;
    size_t flen = std::strlen(fil);
    for (int i = 0; i < 32768; ++i) {
        GetFilePack(t2.data(), i);
        const char* blank = std::strchr(t2.data(), ' ');
        if (t2[0] == 0 || !blank) return;
        if (size_t(blank - t2.data()) == flen && std::memcmp(t2.data(), fil, flen) == 0) {
            const char* from = blank + 1;
            const char* r = std::strchr(from, 'R');
            size_t n = r ? size_t(r - from) : std::strlen(from);
            if (n > FieldRecSize - 1) n = FieldRecSize - 1;
            std::memcpy(Decl, from, n);
            Decl[n] = 0;
            return;
        }
    }
}

}  // namespace zarn::terminal
