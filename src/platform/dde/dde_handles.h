// String handles and data handles, shared by every instance of the
// process. Instance 0 stands for the library's own references.
#pragma once

#include "platform/dde/dde.h"

#include <cstdint>
#include <string>

namespace dde {

constexpr uint32_t kMaxDataSize = 65000;  // a data handle always fits one frame

// String handles: one handle per name, compared by ASCII lower case.
HSZ StringRef(uint32_t inst, const std::string& name);  // 0 when the name is not valid
bool StringUnref(uint32_t inst, HSZ hsz);
bool StringKeep(uint32_t inst, HSZ hsz);
bool StringText(HSZ hsz, std::string* text);  // as first created
void StringDropInstance(uint32_t inst);      // at DdeUninitialize

// Data handles.
struct DataBlock {
    uint32_t inst = 0;
    std::string bytes;
    HSZ item = 0;  // a library reference
    uint32_t format = 0;
    bool app_owned = false;
};
HDDEDATA DataNew(uint32_t inst, std::string bytes, HSZ item, uint32_t format, bool app_owned);
DataBlock* DataFind(HDDEDATA h);
bool DataFree(HDDEDATA h);
void DataDropInstance(uint32_t inst);

std::string LowerAscii(const std::string& s);

}  // namespace dde
