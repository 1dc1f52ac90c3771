/*
 * Turns an ObjectFileSpec into the bytes of an object file: a header that holds the section
 * counts, then the records in the order the counts imply. The header and BuildObjectFile both take
 * the password level from Passwords, so that count and the records written agree. Text goes
 * through the structures and encoders of terminal/object_file.h.
 */
#include "support/object_file_writer.h"

#include "terminal/object_file.h"

#include <algorithm>
#include <cstring>
#include <fstream>

using namespace zarn::terminal;

namespace {

// The highest level, not the number of passwords: three passwords give 2. An empty list gives 0,
// the same as a single password.
int16_t Passwords(const ObjectFileSpec& s) {
    return s.passwords.empty() ? 0 : int16_t(s.passwords.size() - 1);
}

}  // namespace

std::string ObjectHeaderRecord(const ObjectFileSpec& layout) {
    s_HeadOBJ h{};
    const char message[] = "zarn test object file";
    std::memcpy(h.Message.data(), message, sizeof message);
    h.VUD2 = layout.vud2;
    // Blanks go in before the copy, so a short barcode keeps them at its end; a long one is cut to
    // the field.
    h.BARCODE.fill(' ');
    std::memcpy(h.BARCODE.data(), layout.barcode.data(), std::min(layout.barcode.size(), h.BARCODE.size()));
    h.LASTFUNPACK = int16_t(layout.functions.size());
    h.LASTPASSW = Passwords(layout);
    h.LASTFILEPACK = int16_t(layout.file_pack.size());
    h.LASTAGGFIRST = int16_t(layout.agg_first.size());
    h.LASTAGGFILES = int16_t(layout.agg_files.size());
    h.LASTSCARFILES = int16_t(layout.scar_files.size());
    h.EndLine = {'\r', '\n', 0};
    std::string out(RecOBJSize, '\0');
    EncodeHeadOBJ(h, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

std::string ObjectLineRecord(const std::string& text, int lun) {
    s_LineOBJ l{};
    size_t n = std::min(text.size(), l.Linea.size());
    std::memcpy(l.Linea.data(), text.data(), n);
    // A lun from the caller is stored as given, even when it disagrees with the text, which allows
    // records with a false length.
    l.Lun = int16_t(lun < 0 ? int(n) : lun);
    l.EndLine = {'\r', '\n', 0};
    std::string out(RecOBJSize, '\0');
    EncodeLineOBJ(l, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

std::string BuildObjectFile(const ObjectFileSpec& layout) {
    std::string out = ObjectHeaderRecord(layout);
    for (const std::string& f : layout.functions) out += ObjectLineRecord(f);
    int P = Passwords(layout);
    // Passwords and data alternate and end on a password: passwords "" and "segreto" with data
    // "dati0" give password 0, data 0, password 1.
    for (int n = 0; n <= P; ++n) {
        out += ObjectLineRecord(size_t(n) < layout.passwords.size() ? layout.passwords[n] : "");
        if (n < P) out += ObjectLineRecord(size_t(n) < layout.data.size() ? layout.data[n] : "");
    }
    for (auto* list : {&layout.file_pack, &layout.agg_first, &layout.agg_files, &layout.scar_files})
        for (const std::string& e : *list) out += ObjectLineRecord(e);
    return out;
}

void WriteObjectFile(const std::string& path, const ObjectFileSpec& layout) {
    std::string bytes = BuildObjectFile(layout);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

// Builds to 15 records, 3900 bytes: the header, 2 functions, 3 for passwords and data, then 3, 2,
// 2 and 2 list entries.
ObjectFileSpec EverySectionProgram() {
    ObjectFileSpec layout;
    layout.functions = {"FUNZ0", "FUNZ1"};
    layout.passwords = {"", "segreto"};
    layout.data = {"dati0"};
    layout.barcode = "EAN13";
    layout.file_pack = {"ART S5U2D3", "CLI S4", "ORD S3U1"};
    layout.agg_first = {"ART;RI", "CLI;--"};
    layout.agg_files = {"ART;RI", "CLI;--"};
    layout.scar_files = {"ORD;", "VIS;"};
    return layout;
}
