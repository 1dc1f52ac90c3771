// "D." requests: the terminal's archives downloaded into PC files, one file
// of the download list after the other; the terminal's records are stored
// as fixed-width PC records at their positions.
#include "status/status_file.h"
#include "terminal/field_conversion.h"
#include "terminal/firmware_private.h"
#include "terminal/object_file.h"
#include "util/files.h"
#include "util/write_ahead_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>


namespace zarn::terminal {

namespace {

// The file cannot be stored: logged, and the reply 0x01 instead of the
// 0x03 that would tell the terminal its records are safe.
void Fail(int nterm, const char* name, const char* what) {
    FirmDownloadError(nterm, name, what, errno);
    FirmFail("\x01");
}

// A download file that the object file places in the working directory
// stays there, whatever links the directory holds; a name it places
// elsewhere (a drive or root path, a "..") is used as configured.
util::FileScope DownloadScope(const char* name) {
    return util::IsSafeTerminalName(name) ? util::FileScope::WorkDir : util::FileScope::Anywhere;
}

void AnnounceNext(int nterm) {
    status::TipoFileStatusRec& s = status::FileStatusRec;
    if (!GetScarFiles(t1.data(), s.ProFunz)) {
        // Not the end of the list: the request fails, and is taken up again.
        return Fail(nterm, status::FileStatusRec.FileObj.data(), "lettura fallita");
    }
    int rc = ForScarFile(nterm, t1.data(), PCFile.data(), s.Decl.data(), s.PCFnome.data());
    if (PCFile[0] == 0) {
        FirmLog(2, LOG_INFO, "### FINE Scarico Files:VUD N:%i  ###", nterm);
        status::BlankStatusVud2();
        FirmReply("\x02");
        return;
    }
    errno = 0;
    if (rc != 0) return Fail(nterm, PCFile.data(), "nome di file troppo lungo");
    size_t len = DeclRecordLength(s.Decl.data());
    if (len > FirmBufSize - 1) return Fail(nterm, s.PCFnome.data(), "record troppo lungo");
    const util::FileScope scope = DownloadScope(s.PCFnome.data());
    if (scope == util::FileScope::WorkDir && !util::StaysInWorkDir(s.PCFnome.data())) {
        errno = 0;
        return Fail(nterm, s.PCFnome.data(), "il nome porta fuori dalla cartella di lavoro");
    }
    // Written anew from the terminal's records: nothing of an old file may
    // stay, not even after a power cut (an old file come back would be
    // taken up by the first records, and its tail kept behind them). The
    // removal, or the cut when the name cannot go, is in the request's
    // entry of the log, durable before the head's reply.
    if (DeleteFile(s.PCFnome.data(), scope) == 0) {
        util::LogNamedRemove(s.PCFnome.data(), scope);
    } else if (util::FileExist(s.PCFnome.data(), scope)) {
        if (util::TruncFile(s.PCFnome.data(), 0, scope) != 0) return Fail(nterm, s.PCFnome.data(), "file non cancellabile");
        util::LogNamedTruncate(s.PCFnome.data(), scope, 0);
    }
    s.PCFlen = uint16_t(len);
    SetFirmRecord(1);
    s.ProFunz += 1;
    std::snprintf(t.data(), t.size(), "\x02%s", PCFile.data());
    FirmLog(2, LOG_INFO, "### Scarico Files: VUD N:%i         TESTA <%s> ###", nterm, PCFile.data());
}

void StoreRecords(int nterm, const char* param) {
    status::TipoFileStatusRec& s = status::FileStatusRec;
    errno = 0;
    const size_t len = s.PCFlen;
    if (len < 3 || len > FirmBufSize - 1) return Fail(nterm, s.PCFnome.data(), "lunghezza del record non valida");
    const util::FileScope scope = DownloadScope(s.PCFnome.data());
    // Made when the open finds it missing (the first records after the head).
    bool made = false;
    util::FileHandle f = util::OpenFileHandle(s.PCFnome.data(), util::OF_READWRITE_DENYWRITE, scope);
    if (!f.is_open() && errno == ENOENT) {
        util::CreateFile(s.PCFnome.data(), scope);
        made = true;
        f = util::OpenFileHandle(s.PCFnome.data(), util::OF_READWRITE_DENYWRITE, scope);
    }
    if (!f.is_open()) return Fail(nterm, s.PCFnome.data(), "apertura fallita");
    if (made) util::LogNamedCreate(s.PCFnome.data(), scope);

    uint32_t rec = FirmRecord();
    if (rec == 0) rec = 1;
    int cut = 0;
    // Each piece between the bytes 0x0C, an empty one too, is one record.
    for (const char* piece = param;;) {
        const char* end = std::strchr(piece, 0x0C);
        size_t n = end ? size_t(end - piece) : std::strlen(piece);
        cut += CampVUDtoBASIC(s.Decl.data(), piece, n, PCFRIGA.data(), PCFRIGA.size());
        if (!util::WriteFull(f.fd(), PCFRIGA.data(), len, uint64_t(rec - 1) * len))
            return Fail(nterm, s.PCFnome.data(), "scrittura fallita");  // the terminal sends it again
        util::LogNamedWrite(s.PCFnome.data(), scope, uint64_t(rec - 1) * len, PCFRIGA.data(), len);
        ++rec;
        if (!end) break;
        piece = end + 1;
    }
    // 0x03 tells the terminal its records are stored: they are in the
    // request's entry of the log (with the file's making), durable before
    // the reply.
    f.Close();
    SetFirmRecord(rec);
    FirmLog(2, LOG_INFO, "### Scarico Files:VUD N:%i CORPO <%s>###", nterm, s.PCFnome.data());
    if (cut > 0)
        FirmLog(0, LOG_WARNING, "### ATTENZIONE Scarico Files:VUD N:%i FILE <%s>: %i valori tagliati alla larghezza del campo ###",
                nterm, s.PCFnome.data(), cut);
    FirmReply("\x03");
}

}  // namespace

void FirmDownloadError(int nterm, const char* name, const char* what, int err) {
    FirmLog(0, LOG_ERR, "### ERRORE Scarico Files:VUD N:%i FILE <%s>: %s (%s) ###", nterm, name, what,
            err ? std::strerror(err) : "-");
}

void FirmDownload(int nterm, const char* param) {
    if (status::FileStatusRec.PCFnome[0] == 0) status::BlankStatusVud2();
    if ((unsigned char)param[0] == 0x03 || status::FileStatusRec.ProFunz == 0) AnnounceNext(nterm);
    else StoreRecords(nterm, param);
}

}  // namespace zarn::terminal
