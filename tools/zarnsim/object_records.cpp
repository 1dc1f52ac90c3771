/*
 * Builds the bytes of an object file in memory as a run of records of one fixed size.
 * ObjectFileBytes starts with the header, whose six sizes must stay in the order of the sections
 * it then appends through ObjectLineRecord. Each record begins as zero bytes and has its fields
 * laid over it in place.
 */
#include "object_records.h"

#include <algorithm>

namespace sim {

namespace {

constexpr size_t kText = 255;

void Put16(std::string& rec, size_t at, int v) {
    rec[at] = char(v & 0xFF);
    rec[at + 1] = char((v >> 8) & 0xFF);
}

// Removes exactly as many bytes as it inserts, so the record keeps its length. A shorter text
// leaves the rest as it was, which is why the barcode goes over blanks.
void PutText(std::string& rec, size_t at, const std::string& text, size_t size) {
    rec.replace(at, std::min(text.size(), size), text, 0, size);
}

// The highest password level: levels run from 0, so none given is level 0.
int TopLevel(const ObjectContent& o) { return o.passwords.empty() ? 0 : int(o.passwords.size()) - 1; }

}  // namespace

std::string ObjectLineRecord(const std::string& text) {
    std::string rec(kObjectRecord, '\0');
    const size_t n = std::min(text.size(), kText);
    Put16(rec, 0, int(n));
    PutText(rec, 2, text, n);
    PutText(rec, 257, "@\r\n", 3);
    return rec;
}

std::string ObjectHeaderRecord(const ObjectContent& o) {
    std::string rec(kObjectRecord, '\0');
    PutText(rec, 0, "zarnsim fixture", 80);
    Put16(rec, 80, 0);
    PutText(rec, 82, std::string(20, ' '), 20);
    PutText(rec, 82, o.barcode, 20);
    const int sizes[] = {int(o.functions.size()), TopLevel(o),           int(o.file_pack.size()),
                         int(o.agg_first.size()), int(o.agg_files.size()), int(o.scar_files.size())};
    for (size_t k = 0; k < 6; k++) Put16(rec, 102 + 2 * k, sizes[k]);
    PutText(rec, 114, "@\r\n", 3);
    return rec;
}

std::string ObjectFileBytes(const ObjectContent& o) {
    std::string out = ObjectHeaderRecord(o);
    for (const std::string& f : o.functions) out += ObjectLineRecord(f);
    const int P = TopLevel(o);
    auto at = [](const std::vector<std::string>& v, int n) { return size_t(n) < v.size() ? v[size_t(n)] : ""; };
    // Three passwords give P = 2 and five records: password 0, data 0, password 1, data 1,
    // password 2. With no passwords, one empty password record still goes out.
    for (int n = 0; n <= P; ++n) {
        out += ObjectLineRecord(at(o.passwords, n));
        if (n < P) out += ObjectLineRecord(at(o.data, n));
    }
    for (auto* list : {&o.file_pack, &o.agg_first, &o.agg_files, &o.scar_files})
        for (const std::string& e : *list) out += ObjectLineRecord(e);
    return out;
}

}  // namespace sim
