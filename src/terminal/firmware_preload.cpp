// "B." requests: the preload of a terminal from its group's object file, one
// item per request, picked by the selector byte.
#include "status/status_file.h"
#include "terminal/firmware_private.h"
#include "terminal/object_file.h"
#include "util/files.h"
#include "util/write_ahead_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>


namespace zarn::terminal {

namespace {

int16_t GroupLastPassw() { return GRP >= 0 && GRP < MaxGroupsOBJ ? LASTPASSW[GRP] : 0; }

// F-1: the data of level npro, once the parameter text is its password.
void LevelData(int npro, const char* password) {
    int last = GroupLastPassw();
    if (npro < 0 || npro > last) return FirmReply("\x02");
    if (npro > 0) {
        GetPsswdPerVUD(npro, t.data(), 0);
        // An unreadable record (or an empty one) never opens a level.
        if (t[0] == 0 || std::strcmp(password, t.data()) != 0) return FirmReply("\x02");
    }
    if (npro < last) GetPsswdPerVUD(npro, t.data(), 1);
    else FirmReply("\x01");  // no further level
}

// The terminal's image files "*.iNN": a fresh preload rebuilds them. The
// removals go into the request's entry of the log, durable before the
// reply: an image come back after a power cut would make the next update
// skip records the terminal no longer has. False (logged) when one cannot
// be removed.
bool DeleteImageFiles(int nterm) {
    char pattern[16];
    std::snprintf(pattern, sizeof pattern, "*.i%02d", nterm);
    std::vector<std::string> images;
    for (int found = util::FindFirst(pattern); found; found = util::FindNext()) images.emplace_back(util::FindFile_Name.data());
    for (std::string& name : images) {
        if (util::DeleteFile(name.data()) == 0) {
            util::LogNamedRemove(name.data(), util::FileScope::Anywhere);
        } else if (errno != ENOENT) {
            FirmLog(0, LOG_ERR, "### ERRORE PRECARICA VUD N:%i FILE <%s>: cancellazione fallita (%s) ###", nterm,
                    name.c_str(), std::strerror(errno));
            return false;
        }
    }
    return true;
}

}  // namespace

void FirmPreload(int nterm, int npro, const char* r, int p) {
    status::BlankStatusVud2();  // a preload ends any series in progress
    const char* param = r[p] ? r + p + 1 : r + p;
    switch (r[p]) {
    case 0x01:
        FirmLog(2, LOG_INFO, "### PRECARICA F-1 VUD N:%i ###", nterm);
        LevelData(npro, param);
        break;
    case 0x02:
        status::FileStatusRec.AggFrst = 0;
        FirmLog(2, LOG_INFO, "### PRECARICA F-2 VUD N:%i ###", nterm);
        GetFunzPerVUD(npro, t.data());
        // Not done: an empty reply, and the terminal asks again.
        if (npro == 0 && !DeleteImageFiles(nterm)) FirmFail("");
        break;
    case 0x03:
        FirmLog(2, LOG_INFO, "### PRECARICA F-3 VUD N:%i ###", nterm);
        GetBarcPerVUD(t.data());
        break;
    case 0x04:
        status::FileStatusRec.AggFrst = 0;
        FirmLog(2, LOG_INFO, "### PRECARICA F-4 VUD N:%i ###", nterm);
        GetFilePack(t.data(), npro);
        if (t[0] == 0) FirmReply("\x02");
        break;
    default: FirmReply("\x01"); break;
    }
}

}  // namespace zarn::terminal
