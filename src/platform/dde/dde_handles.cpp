/*
 * Keeps two tables for the whole process, one of names and one of data blocks, each found by a
 * handle number. A name lives as long as some instance holds a reference to it; a data block lives
 * until DataFree or the end of its instance. The two meet in the block's item, which holds a
 * reference under instance 0 that DataFree gives back. The tables are plain maps without a lock,
 * so calls must not overlap.
 */
#include "platform/dde/dde_handles.h"

#include "platform/dde/dde_frame.h"

#include <map>

namespace dde {
namespace {

// Distinct number ranges for the handle kinds, so that a handle of one kind
// passed where another is expected is refused instead of misread.
constexpr uint32_t kFirstString = 0x10000001;
// Also the end of the string range: strings run from 0x10000001 to 0x30000000, data from here to
// 0x4FFFFFFF.
constexpr uint32_t kFirstData = 0x30000001;

// refs is the sum of refs_by_inst, and both must change together. key is kept so that Unref can
// also clear string_by_key.
struct StringEntry {
    std::string text;
    std::string key;
    uint32_t refs = 0;
    std::map<uint32_t, uint32_t> refs_by_inst;
};

std::map<HSZ, StringEntry> strings;
std::map<std::string, HSZ> string_by_key;
HSZ next_string = kFirstString;

std::map<HDDEDATA, DataBlock> blocks;
HDDEDATA next_data = kFirstData;

// Takes back at most what inst holds. When the total reaches 0 the entry is erased, and the
// iterator must not be used again.
void Unref(std::map<HSZ, StringEntry>::iterator it, uint32_t inst, uint32_t count) {
    StringEntry& e = it->second;
    auto mine = e.refs_by_inst.find(inst);
    if (mine == e.refs_by_inst.end()) return;
    if (count > mine->second) count = mine->second;
    mine->second -= count;
    if (mine->second == 0) e.refs_by_inst.erase(mine);
    e.refs -= count;
    if (e.refs == 0) {
        string_by_key.erase(e.key);
        strings.erase(it);
    }
}

}  // namespace

// Changes only A to Z, whatever the locale; other bytes, such as those of UTF-8 letters, stay as
// they are.
std::string LowerAscii(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

HSZ StringRef(uint32_t inst, const std::string& name) {
    if (!IsWireName(name)) return 0;
    std::string key = LowerAscii(name);
    HSZ h;
    auto found = string_by_key.find(key);
    if (found != string_by_key.end()) {
        h = found->second;
    } else {
        // Numbers start over at the end of the range, so one still in use must be skipped.
        do {
            h = next_string++;
            if (next_string == kFirstData) next_string = kFirstString;
        } while (strings.count(h));
        strings[h] = StringEntry{name, key, 0, {}};
        string_by_key[key] = h;
    }
    // "Prices" and then "PRICES" reach the same entry: one handle, the text "Prices" and refs 2.
    StringEntry& e = strings[h];
    e.refs++;
    e.refs_by_inst[inst]++;
    return h;
}

bool StringUnref(uint32_t inst, HSZ hsz) {
    auto it = strings.find(hsz);
    // An instance can give back only its own references, even when others keep the name alive.
    if (it == strings.end() || it->second.refs_by_inst.count(inst) == 0) return false;
    Unref(it, inst, 1);
    return true;
}

bool StringKeep(uint32_t inst, HSZ hsz) {
    auto it = strings.find(hsz);
    if (it == strings.end()) return false;
    it->second.refs++;
    it->second.refs_by_inst[inst]++;
    return true;
}

bool StringText(HSZ hsz, std::string* text) {
    auto it = strings.find(hsz);
    if (it == strings.end()) return false;
    *text = it->second.text;
    return true;
}

void StringDropInstance(uint32_t inst) {
    for (auto it = strings.begin(); it != strings.end();) {
        // Taken first, because Unref may erase the entry that it points to.
        auto next = std::next(it);
        auto mine = it->second.refs_by_inst.find(inst);
        if (mine != it->second.refs_by_inst.end()) Unref(it, inst, mine->second);
        it = next;
    }
}

HDDEDATA DataNew(uint32_t inst, std::string bytes, HSZ item, uint32_t format, bool app_owned) {
    HDDEDATA h;
    do {
        h = next_data++;
        if (next_data == 0x50000000) next_data = kFirstData;
    } while (blocks.count(h));
    DataBlock& b = blocks[h];
    b.inst = inst;
    b.bytes = std::move(bytes);
    // The block's own reference keeps the item alive after the application frees its handle. An
    // unknown item is stored as 0.
    b.item = (item != 0 && StringKeep(0, item)) ? item : 0;
    b.format = format;
    b.app_owned = app_owned;
    return h;
}

// The pointer holds until the block is freed; adding other blocks does not move it.
DataBlock* DataFind(HDDEDATA h) {
    auto it = blocks.find(h);
    return it == blocks.end() ? nullptr : &it->second;
}

bool DataFree(HDDEDATA h) {
    auto it = blocks.find(h);
    if (it == blocks.end()) return false;
    if (it->second.item) StringUnref(0, it->second.item);
    blocks.erase(it);
    return true;
}

void DataDropInstance(uint32_t inst) {
    for (auto it = blocks.begin(); it != blocks.end();) {
        auto next = std::next(it);
        if (it->second.inst == inst) DataFree(it->first);
        it = next;
    }
}

}  // namespace dde
