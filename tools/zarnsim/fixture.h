// The files a scenario needs, made by the simulator: the configuration, the
// program object file (".obj") and preload file (".ob3") of each terminal
// group, the PC archives of the load and update lists, the archives of the
// "X."/"W." transfers, and what each terminal has collected for download.
// Everything is generated from one seed, so the same seed gives the same
// files and the terminals know what they should receive.
#pragma once

#include "records.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim {

// Texts of one program object file.
struct ObjectContent {
    std::vector<std::string> functions;  // F records
    std::vector<std::string> passwords;  // levels 0..P
    std::vector<std::string> data;       // levels 0..P-1
    std::vector<std::string> file_pack;  // "NAME DECL[R...]"
    std::vector<std::string> agg_first;  // "NAME;FFprefix"
    std::vector<std::string> agg_files;
    std::vector<std::string> scar_files; // "NAME;prefix"
    std::string barcode;
};

// One archive of the load, update or download lists, as the entry names it.
struct ListEntry {
    std::string name;      // terminal-side name, as written
    bool per_terminal = false;
    bool image = false;
    std::string prefix;    // directory prefix, DOS form
};

struct Group {
    int number = 0;
    int first = 0, last = -1;       // terminal range
    std::string program;            // base name, e.g. "PROG0"
    ObjectContent object;
    std::string ob3;                // the preload file's bytes
    std::map<std::string, int> pc_records;  // records per archive of the lists
};

// An archive for the "X." and "W." transfers.
struct TransferArchive {
    std::string name;  // base name as the terminal sends it (may carry a DOS prefix)
    bool own = false;  // one per terminal (".dNN") or shared (".dxx")
    std::string decl;
    int records = 0;
};

struct Fixture {
    uint64_t seed = 1;
    std::vector<Group> groups;
    std::vector<TransferArchive> transfers;
    // Records each terminal has collected for the "D." download list, by
    // terminal-side name; and the bytes it sends with "V.".
    int download_records = 12;
    int v_bytes = 700;
};

// The standard fixture: group 0 holds terminals first0..last0, group 1 (if
// last1 >= first1) terminals first1..last1.
Fixture StandardFixture(uint64_t seed, int first0, int last0, int first1, int last1);

// Settings written into config.neb.
struct ConfigSettings {
    std::string device;            // COM1
    bool framed = true;            // STX
    int verbosity = 3;             // V
    int online = 2;                // ONLINE, seconds
    std::string baud = "115200";
    std::vector<std::string> extra;  // further "KEY = VALUE" lines
};

// Writes every fixture file into dir (created if missing) and removes what a
// previous run left (status file, image and download files). 0, or -1 with
// *err.
int WriteFixture(const Fixture& fx, const ConfigSettings& cfg, const std::string& dir, std::string* err);
// Writes only config.neb.
int WriteConfig(const Fixture& fx, const ConfigSettings& cfg, const std::string& dir, std::string* err);

// The controller's probe questions, which config.neb answers: KEYk = Pk,
// asked in turn. A stalled driver answers every probe it holds when it goes
// on, late, and such an answer must not be taken for one to a probe sent
// since: so no key comes round again within a stall a terminal lives through
// (probes at most every 150 ms; a terminal gives up after 60 s of repeats).
constexpr int kProbeKeys = 512;
// The hello question the fixture's config.neb answers with 1; the probes'
// keys are it with their number.
inline const char kHelloKey[] = "Setup:ZARNSIM";
std::string ProbeKey(const std::string& hello_key, int k);
std::string ProbeValue(int k);

// Lookups the terminals and checks use.
const Group* GroupOfTerminal(const Fixture& fx, int term);
// Declaration of a terminal-side name from a group's file pack ("" if none).
std::string DeclarationOf(const Group& g, const std::string& name);
ListEntry ParseListEntry(const std::string& entry, bool download);
// A DOS name as the driver maps it: lower case, backslashes as slashes, a
// drive letter dropped.
std::string DosToPath(const std::string& name);
// PC file of a load/update entry, image file, and download file (".sNN").
std::string PcFileOf(const ListEntry& e, int term);
std::string ImageFileOf(const ListEntry& e, int term);
std::string DownloadFileOf(const ListEntry& e, int term);
// Files of a transfer archive.
std::string TransferFileOf(const TransferArchive& a, int term);
std::string TransferImageOf(const TransferArchive& a, int term);
const TransferArchive* FindTransfer(const Fixture& fx, const std::string& name);
// Name of the file a "V." download of name lands in.
std::string VDownloadFileOf(const std::string& name, int term);

// What terminal term has collected for download file `name` (terminal
// records) and the bytes of its "V." download.
std::vector<std::string> DownloadRecords(const Fixture& fx, int term, const std::string& name);
std::string VDownloadBytes(const Fixture& fx, int term, const std::string& name);

// Random record values that fit the fields.
std::vector<std::string> RandomValues(const std::vector<Field>& fields, uint64_t seed);

// Changes a PC archive on disk: "change N" rewrites N records, "grow N"
// appends N, "shrink N" removes the last N. 0 or -1 with *err.
int EditPcFile(const std::string& path, const std::string& decl, const std::string& op, int count, uint64_t seed,
               std::string* err);

bool ReadWholeFile(const std::string& path, std::string* bytes);
bool WriteWholeFile(const std::string& path, const std::string& bytes);

}  // namespace sim
