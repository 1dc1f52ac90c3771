// "C." requests: the terminal's archives loaded from the PC files, first the
// global-load list (every record), then on later series the update list
// (for a file kept with an image, only the records that differ from it).
#include "config/config_reader.h"
#include "status/status_file.h"
#include "platform/loop/loop_clock.h"
#include "terminal/field_conversion.h"
#include "terminal/firmware_private.h"
#include "terminal/object_file.h"
#include "util/files.h"
#include "util/write_ahead_log.h"
#include "util/record_reader.h"
#include "core/log_print.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>


namespace zarn::terminal {

namespace {

// Records are read in blocks, not one call per record: an update scans the
// whole file to find the few records that changed. A reply holds at most
// FirmLineMax characters, a few records, and the blocks are read afresh for
// every request, so the first read of a request takes only kFirstBlockBytes;
// each further read doubles, up to kBlockBytes, while the scan goes on.
constexpr size_t kFirstBlockBytes = 4096;
constexpr size_t kBlockBytes = 1 << 20;
std::array<char, kBlockBytes> PcBlock;
std::array<char, kBlockBytes> ImgBlock;

// The "C." allowance is counted in whole seconds of the loop's clock.
long FirmSeconds() { return long(platform::LoopNowMs() / 1000); }

long Allowance() { return config::ConfigRec.NumeroSecondiTimeout > 0 ? config::ConfigRec.NumeroSecondiTimeout : 40; }

bool TimeUp() {
    tempo2 = FirmSeconds();
    return tempo2 - tempo1 >= Allowance();
}

void CloseFiles() {
    util::CloseFile(HandlePcFile);
    util::CloseFile(HandleImgFile);
    HandlePcFile = HandleImgFile = -1;
}

// An image file for the records of a reply, made when missing (its name
// then on disk before any reply counts on it); st gets its fstat.
util::FileHandle OpenImage(char* name, struct stat* st) {
    util::FileHandle f = OpenFileHandle(name, util::OF_READWRITE_DENYWRITE, util::FileScope::Anywhere, st);
    if (!f.is_open() && errno == ENOENT) {
        // A new image (a global load removed the old one): its making goes
        // into the request's entry of the log, before any reply counts on it.
        util::CreateFile(name);
        LogNamedCreate(name, util::FileScope::Anywhere);
        f = OpenFileHandle(name, util::OF_READWRITE_DENYWRITE, util::FileScope::Anywhere, st);
    }
    if (!f.is_open()) f = OpenFileHandle(name, util::OF_WRITE_DENYWRITE, util::FileScope::Anywhere, st);
    return f;
}

void LogBody(int nterm) { FirmLog(2, LOG_INFO, "### Carico Archivi:VUD N:%i CORPO <%s> ###", nterm, status::FileStatusRec.PCFnome.data()); }

// A file that cannot be opened, read or written: logged; the lines already
// in t go out, and the file stays in progress at the record that failed.
bool Failure(int nterm, const char* what, const char* name) {
    int err = errno;
    CloseFiles();
    FirmLoadError(nterm, what, name, err);
    return true;
}

// An entry that cannot be served at all: logged and passed over.
void PassOver(int nterm, const char* what) {
    FirmLog(0, LOG_ERR, "### ERRORE Carico Archivi:VUD N:%i FILE <%s>: %s ###", nterm, PCFile.data(), what);
    status::FileStatusRec.PCFnome[0] = 0;
    status::FileStatusRec.ImgFnome[0] = 0;
    status::FileStatusRec.ProFunz += 1;
}

// Takes up list entry ProFunz. True when t holds the reply (a header, 0x03,
// or an empty reply after a failure), false to go on with the next entry.
bool TakeUpEntry(int nterm, uint32_t& rec) {
    status::TipoFileStatusRec& s = status::FileStatusRec;
    t[0] = 0;
    if (!(s.AggFrst == 0 ? GetAggFirst(t1.data(), s.ProFunz) : GetAggFiles(t1.data(), s.ProFunz))) {
        // Not the end of the list: the request fails, and is taken up again.
        Failure(nterm, "lettura fallita", status::FileStatusRec.FileObj.data());
        t[0] = 0;
        return true;
    }
    int rc = ForAggFile(nterm, t1.data(), PCFile.data(), s.Decl.data(), s.PCFnome.data(), s.ImgFnome.data());
    if (s.AggFrst == 0)
        FirmLog(2, LOG_INFO, "### Carico Globale Archivi:VUD N:%i  FILE <%s> ###", nterm, PCFile.data());
    else
        FirmLog(2, LOG_INFO, "### Aggiornamento Archivi: VUD N:%i   FILE <%s> ###", nterm, PCFile.data());
    if (rc != 0) {
        PassOver(nterm, "nome di file troppo lungo");
        return false;
    }
    if (s.PCFnome[0] == 0) {  // the list is exhausted
        s.ProFunz = 0;
        s.AggFrst = 1;
        FirmReply("\x03");
        return true;
    }
    size_t len = DeclRecordLength(s.Decl.data());
    if (len > FirmBufSize - 1) {
        PassOver(nterm, "record troppo lungo");
        return false;
    }
    bool numbered = s.AggFrst == 1 && s.ImgFnome[0] != 0;
    std::snprintf(t.data(), t.size(), "\x02%s\x01%s", PCFile.data(), numbered ? "M\x01" "0" : "D");
    if (s.AggFrst == 0 && s.ImgFnome[0]) {
        // The global load rebuilds the image; an old one left in place would
        // make it skip records.
        // The removal goes into the request's entry of the log, durable
        // before any reply of the load counts on it.
        const bool removed = util::DeleteFile(s.ImgFnome.data()) == 0;
        if (removed) util::LogNamedRemove(s.ImgFnome.data(), util::FileScope::Anywhere);
        if (!removed && util::FileExist(s.ImgFnome.data()) && util::TruncFile(s.ImgFnome.data(), 0) != 0) {
            Failure(nterm, "immagine non cancellabile", s.ImgFnome.data());
            t[0] = 0;
            s.PCFnome[0] = 0;  // taken up again by the next request
            return true;
        }
    }
    s.PCFlen = uint16_t(len);
    if (util::FileExist(s.PCFnome.data())) {
        rec = 1;
        return true;
    }
    t[0] = 0;
    s.PCFnome[0] = 0;
    s.ProFunz += 1;
    return false;
}

// Opens the PC file in progress and its image (made when missing) into
// HandlePcFile and HandleImgFile, and counts their whole records. False when
// a file cannot be opened or set right (logged, both closed; the reply is
// what t holds).
bool OpenRecordFiles(int nterm, uint32_t rec) {
    status::TipoFileStatusRec& s = status::FileStatusRec;
    const size_t len = s.PCFlen;
    // The PC file is only read; the lengths come from the opens' fstat.
    struct stat pc_st, img_st{};
    HandlePcFile = util::OpenFileHandle(s.PCFnome.data(), util::OF_READ_DENYWRITE, util::FileScope::Anywhere, &pc_st).Release();
    if (HandlePcFile < 0) {
        Failure(nterm, "apertura fallita", s.PCFnome.data());
        return false;
    }
    const bool img = s.ImgFnome[0] != 0;
    if (img) {
        HandleImgFile = OpenImage(s.ImgFnome.data(), &img_st).Release();
        if (HandleImgFile < 0) {
            Failure(nterm, "apertura fallita", s.ImgFnome.data());
            return false;
        }
    }
    dimensione_file_pc = uint32_t(uint64_t(pc_st.st_size) / len);
    dimensione_file_img = img ? uint32_t(uint64_t(img_st.st_size) / len) : 0;
    if (img && s.AggFrst == 0 && dimensione_file_img > rec - 1) {
        // A global load's image holds at most the records handled so far.
        // More (an image not rebuilt with this load, a run stopped in the
        // wrong place) names records the terminal never got, and would make
        // this load skip them.
        if (!util::TruncateFile(HandleImgFile, uint64_t(rec - 1) * len)) {
            Failure(nterm, "scrittura fallita", s.ImgFnome.data());
            return false;
        }
        util::LogNamedTruncate(s.ImgFnome.data(), util::FileScope::Anywhere, uint64_t(rec - 1) * len);
        dimensione_file_img = rec - 1;
    }
    return true;
}

// The records from rec on that both blocks hold in a row, within the image.
uint64_t HeldRun(const util::RecordReader& pc, const util::RecordReader& img, uint32_t rec) {
    uint64_t held = std::min(pc.HeldFrom(rec), img.HeldFrom(rec));
    return std::min<uint64_t>(held, uint64_t(dimensione_file_img) - rec + 1);
}

// How many of the held records at pc and im, from the first, are equal. A
// run of equal records is passed over with one compare, not one a record;
// the time allowance is checked before each run (at most one block, well
// under a millisecond) rather than before each of its records, since
// reading the clock costs as much as comparing a record.
uint64_t EqualRecords(const char* pc, const char* im, uint64_t held, size_t len) {
    if (held > 1 && std::memcmp(pc, im, size_t(held) * len) == 0) return held;
    uint64_t same = 0;
    while (same < held && std::memcmp(pc + same * len, im + same * len, len) == 0) ++same;
    return same;
}

// The scan of the open files from rec: the records that go into the reply
// in t, until it is full, the time allowance is up or the file ends. True
// when t holds the reply, false when the file ended with nothing to send.
bool ScanRecords(int nterm, uint32_t& rec) {
    status::TipoFileStatusRec& s = status::FileStatusRec;
    const size_t len = s.PCFlen;
    const bool img = s.ImgFnome[0] != 0;
    const bool numbered = s.AggFrst == 1 && img;
    util::RecordReader pc_records(HandlePcFile, len, dimensione_file_pc, PcBlock.data(), kBlockBytes, kFirstBlockBytes);
    util::RecordReader img_records(HandleImgFile, len, img ? dimensione_file_img : 0, ImgBlock.data(), kBlockBytes,
                             kFirstBlockBytes);
    char blanks[FirmBufSize];
    std::memset(blanks, ' ', sizeof blanks);

    for (;;) {
        if (TimeUp()) {
            CloseFiles();
            LogBody(nterm);
            return true;
        }
        const char* pc;
        if (rec <= dimensione_file_pc) {
            pc = pc_records.At(rec);
            if (!pc) return Failure(nterm, "lettura fallita", s.PCFnome.data());
        } else if (img && rec <= dimensione_file_img) {
            pc = blanks;  // the PC file lost records the terminal has: sent blank
        } else {
            break;
        }
        if (img && rec <= dimensione_file_img) {
            const char* im = img_records.At(rec);
            if (!im) return Failure(nterm, "lettura fallita", s.ImgFnome.data());
            const uint64_t held = pc == blanks ? 1 : HeldRun(pc_records, img_records, rec);
            if (uint64_t same = EqualRecords(pc, im, held, len); same > 0) {
                rec += uint32_t(same);
                continue;
            }
        }
        std::memcpy(PCFRIGA.data(), pc, len);
        PCFRIGA[len] = 0;

        int n = numbered ? std::snprintf(Riga.data(), Riga.size(), "%lu\x01", (unsigned long)rec) : 0;
        size_t damaged = 0;
        if (CampBASICtoVUD(s.Decl.data(), PCFRIGA.data(), len, Riga.data() + n, Riga.size() - size_t(n),
                           &damaged) != 0)
            return Failure(nterm, "riga troppo lunga per la risposta", s.PCFnome.data());
        size_t tl = std::strlen(t.data());
        size_t rl = std::strlen(Riga.data());
        if (tl > 0 && tl + rl + 1 > size_t(FirmLineMax)) {
            // The line opens the next reply; its record stays unhandled.
            LogBody(nterm);
            CloseFiles();
            return true;
        }
        if (damaged > 0) {
            // Logged here, once the line is taken into the reply: a record
            // left for the next reply is converted again.
            FirmLog(0, LOG_WARNING, "### Byte di controllo come spazi: VUD N:%i REC %lu FILE <%s> ###", nterm,
                    (unsigned long)rec, s.PCFnome.data());
        }
        if (img) {
            FirmKeepImageRecord(s.ImgFnome.data(), len, rec, PCFRIGA.data());
        }
        if (tl > 0) t[tl++] = 0x0C;
        std::memcpy(t.data() + tl, Riga.data(), rl + 1);
        core::Stampa[0] = 0;
        core::aprintf(2, LOG_INFO);
        ++rec;
    }

    CloseFiles();  // the file is done: the next request takes up the next one
    s.ProFunz += 1;
    s.PCFnome[0] = 0;
    if (t[0] == 0) return false;
    FirmLog(3, LOG_INFO, "Estratto File numero:<%i> ###", int(s.ProFunz));
    return true;
}

// Sends the records of the file in progress from rec. True when t holds the
// reply, false when the file ended with nothing to send.
bool SendRecords(int nterm, uint32_t& rec) {
    status::TipoFileStatusRec& s = status::FileStatusRec;
    const size_t len = s.PCFlen;
    if (len < 3 || len > FirmBufSize - 1) {
        PassOver(nterm, "lunghezza del record non valida");
        return false;
    }
    if (rec == 0) rec = 1;
    if (!OpenRecordFiles(nterm, rec)) return true;
    return ScanRecords(nterm, rec);
}

}  // namespace

void FirmLoad(int nterm) {
    status::TipoFileStatusRec& s = status::FileStatusRec;
    // An image behind its record would make this reply's records land
    // beside a gap, or an update skip what the terminal lacks.
    if (!FirmCatchUpImage(nterm)) return FirmFail("");
    uint32_t rec = FirmRecord();
    // Lines left waiting in the record open this reply; from here on the
    // reply is built in t and BufAgg stays empty between requests.
    FirmReply(s.BufAgg.data());
    if (s.BufAgg[0]) s.BufAgg.fill(0);
    tempo1 = FirmSeconds();
    for (;;) {
        if (TimeUp()) {
            CloseFiles();
            LogBody(nterm);
            break;
        }
        if (s.PCFnome[0] == 0) {
            if (TakeUpEntry(nterm, rec)) break;
        } else if (SendRecords(nterm, rec)) {
            break;
        }
    }
    SetFirmRecord(rec);
}

void FirmLoadError(int nterm, const char* what, const char* name, int err) {
    FirmLog(0, LOG_ERR, "### ERRORE Carico Archivi:VUD N:%i FILE <%s>: %s (%s) ###", nterm, name, what,
            err ? std::strerror(err) : "-");
}

}  // namespace zarn::terminal
