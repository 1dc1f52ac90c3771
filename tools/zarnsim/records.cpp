/*
 * Parses a field declaration into types and widths, then converts records between the fixed-width
 * PC form and the separated terminal form. The list from ParseDeclaration drives both directions,
 * so a record must be read with the same list it was built with. TerminalToPc cuts out the values
 * and leaves cutting to width and padding to MakePcRecord, while PcToTerminal slices by width,
 * trims and joins. Nothing is kept between calls.
 */
#include "records.h"

#include <cstdlib>

namespace sim {

namespace {

// The size code is a one-based index: D3 reads d[2] and gives 9. An unknown type or code gives -1,
// which ParseDeclaration turns into a refusal.
int NumberWidth(char type, int code) {
    static const int u[] = {3, 5, 7}, i[] = {4, 6, 8}, d[] = {5, 7, 9, 11};
    if (type == 'U' && code >= 1 && code <= 3) return u[code - 1];
    if (type == 'I' && code >= 1 && code <= 3) return i[code - 1];
    if (type == 'D' && code >= 1 && code <= 4) return d[code - 1];
    return -1;
}

bool Blank(unsigned char c) { return c <= 0x20; }

}  // namespace

bool ParseDeclaration(const std::string& decl, std::vector<Field>* fields) {
    fields->clear();
    size_t i = 0;
    while (i < decl.size()) {
        char type = decl[i++];
        size_t start = i;
        while (i < decl.size() && decl[i] >= '0' && decl[i] <= '9') ++i;
        size_t digits = i - start;
        // At most three digits keeps atoi in range. A lone 0 passes here and is refused by the
        // width checks below.
        if (digits == 0 || digits > 3 || (digits > 1 && decl[start] == '0')) return false;
        int n = atoi(decl.substr(start, digits).c_str());
        Field f;
        f.type = type;
        if (type == 'S') {
            if (n < 1) return false;
            f.width = n;
        } else {
            f.width = NumberWidth(type, n);
            if (f.width < 0) return false;
        }
        fields->push_back(f);
    }
    return true;
}

int PcRecordLength(const std::vector<Field>& fields) {
    int n = 3;
    for (const Field& f : fields) n += f.width;
    return n;
}

std::string MakePcRecord(const std::vector<Field>& fields, const std::vector<std::string>& values) {
    std::string out;
    for (size_t k = 0; k < fields.size(); ++k) {
        std::string v = k < values.size() ? values[k] : "";
        // Cutting comes first, because a value longer than its field would make the unsigned
        // subtraction below wrap.
        if (int(v.size()) > fields[k].width) v.resize(size_t(fields[k].width));
        std::string pad(size_t(fields[k].width) - v.size(), ' ');
        out += fields[k].type == 'S' ? v + pad : pad + v;
    }
    return out + "@\r\n";
}

std::string PcToTerminal(const std::vector<Field>& fields, const std::string& pc) {
    std::vector<std::string> values;
    size_t pos = 0;
    for (const Field& f : fields) {
        // substr throws when pos is past the end, so fields beyond a short record become empty
        // values instead.
        std::string raw = pos < pc.size() ? pc.substr(pos, size_t(f.width)) : "";
        pos += size_t(f.width);
        std::string v;
        if (f.type == 'S') {
            size_t end = raw.size();
            while (end > 0 && Blank(static_cast<unsigned char>(raw[end - 1]))) --end;
            v = raw.substr(0, end);
        } else {
            for (char c : raw)
                if (!Blank(static_cast<unsigned char>(c))) v += c;
        }
        values.push_back(v);
    }
    return JoinWith(values, '\x01');
}

std::string TerminalToPc(const std::vector<Field>& fields, const std::string& term) {
    std::vector<std::string> values;
    size_t pos = 0;
    for (size_t k = 0; k < fields.size(); ++k) {
        // Any byte below 0x20 ends a value, not just 0x01. Fields past the end of term get empty
        // values, which become all blanks.
        std::string v;
        while (pos < term.size() && static_cast<unsigned char>(term[pos]) >= 0x20) v += term[pos++];
        if (pos < term.size()) ++pos;  // the byte that ended the value
        values.push_back(v);
    }
    return MakePcRecord(fields, values);
}

std::vector<std::string> SplitAt(const std::string& text, char sep) {
    // Starting with one empty piece makes empty text give one piece, and a trailing separator a
    // last empty one.
    std::vector<std::string> out(1);
    for (char c : text) {
        if (c == sep) out.emplace_back();
        else out.back() += c;
    }
    return out;
}

std::string JoinWith(const std::vector<std::string>& pieces, char sep) {
    std::string out;
    for (size_t k = 0; k < pieces.size(); ++k) {
        if (k) out += sep;
        out += pieces[k];
    }
    return out;
}

std::vector<std::string> SplitRecords(const std::string& bytes, int len) {
    std::vector<std::string> out;
    // With a len of 0 the loop below would never advance.
    if (len <= 0) return out;
    for (size_t p = 0; p + size_t(len) <= bytes.size(); p += size_t(len)) out.push_back(bytes.substr(p, size_t(len)));
    return out;
}

}  // namespace sim
