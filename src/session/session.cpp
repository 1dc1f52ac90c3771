// The network session: opening it and the three message routines.
#include "session/session.h"

#include "session/stale_repeat.h"

#include "config/config_reader.h"
#include "status/status_file.h"
#include "link/link_frame.h"
#include "link/serial_driver.h"
#include "terminal/archive.h"
#include "terminal/firmware.h"
#include "terminal/object_file.h"
#include "terminal/terminal_state.h"
#include "util/files.h"
#include "util/write_ahead_log.h"
#include "core/log_print.h"
#include "core/main_window.h"
#include "util/strings.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>


namespace zarn::session {

std::array<char, 2651> StringaRicevuta{};
std::array<char, 301> AuxString{};
std::array<char, 265> TxTerminale{};

namespace {

// Longest firmware head FirmFunz keeps, without its terminator.
constexpr size_t kFirmHeadMax = sizeof(status::TipoFileStatusRec::FirmFunz) - 1;
// Longest field a parameter holds.
constexpr size_t kParamMax = sizeof(terminal::TipoParam) - 1;

template <size_t N>
void CopyText(std::array<char, N>& to, const char* from) {
    std::snprintf(to.data(), N, "%s", from);
}

bool IsArchiveCode(const char* s);

// The reply of a request whose changes could not be made durable.
const char* FailureReplyOf(const char* B) {
    if (IsArchiveCode(B)) return "\x16";
    return B[0] == 'D' ? "\x01" : "";
}

// The reply ends the terminal's series: what the terminal or the PC
// application relies on next (a finished download or image) is then made
// durable in place, not only in the log.
bool EndsSeries(const char* B, const char* reply) {
    if (!B[0] || B[1] != '.') return false;
    switch (B[0]) {
    case 'B': {
        const char* sel = B;
        while ((unsigned char)*sel >= 0x20) ++sel;
        return *sel == 0x04 && std::strcmp(reply, "\x02") == 0;  // past the last file pack item
    }
    case 'C': return std::strcmp(reply, "\x03") == 0;
    case 'D': return std::strcmp(reply, "\x02") == 0;
    case 'Z': return reply[0] == 0;
    case 'X': return (unsigned char)reply[0] == terminal::ArcReplyEnd && reply[1] == 0;
    case 'W': return reply[0] && std::strspn(reply, "0123456789") == std::strlen(reply);  // the record count
    default: return false;  // "V." has no last request
    }
}

// What the request changed, durable before its reply: the request's entry
// of the log (when no record write took it already), and at the end of a
// series a checkpoint. False (logged) when the entry cannot be made durable.
bool MakeDurable(bool checkpoint) {
    if (!util::CommitLogEntry()) {
        core::LogNow(LOG_ERR, "Registro delle modifiche %s: scrittura fallita (%s)", util::kLogFile, std::strerror(errno));
        return false;
    }
    // A checkpoint that fails leaves the entries in the log, which a start
    // applies: the reply may go.
    if ((checkpoint || util::LogWantsCheckpoint()) && util::LogEntriesSinceCheckpoint() > 0 && !util::CheckpointLog())
        core::LogNow(LOG_ERR, "Registro delle modifiche %s: sincronizzazione fallita (%s)", util::kLogFile, std::strerror(errno));
    return true;
}

// The reply to terminal n's request B, with what had arrived when it went
// out (the repeats that it answers).
void ReplyTo(int16_t n, const char* B, const char* reply) {
    if (!MakeDurable(EndsSeries(B, reply))) reply = FailureReplyOf(B);
    NoteReplySent(n, B);
    TxZARN(n, reply);
    NoteReplyWritten(n);
}

void EmptyParams(std::array<terminal::TipoParam, 16>& Param) {
    for (terminal::TipoParam& p : Param) p[0] = 0;
}

bool IsArchiveCode(const char* s) {
    return (s[0] == 'Z' || s[0] == 'V' || s[0] == 'X' || s[0] == 'W') && s[1] == '.';
}

// The number after a firmware request's two-character code: blanks, sign,
// digits, in 16 bits.
int16_t FirmwareNumber(const char* B) { return B[0] && B[1] ? config::ConfigNumber(B + 2) : 0; }

// The head of a firmware request: up to and including its first byte outside
// 0x20..0x7F, cut to what FirmFunz holds.
void FirmwareHead(const char* B, char* H /* kFirmHeadMax + 1 */) {
    size_t n = 0;
    while (B[n]) {
        unsigned char c = (unsigned char)B[n++];
        if (c < 0x20 || c > 0x7F) break;
    }
    if (n > kFirmHeadMax) n = kFirmHeadMax;
    std::memcpy(H, B, n);
    H[n] = 0;
}

void FirmwarePath(int16_t n, char* B) {
    terminal::GRP = terminal::GROUPVUD[n];
    if (status::ReadStatusFile(n) != 0) {
        // Logged; never served with another terminal's record. The failure
        // reply, so the terminal does not repeat until its time-out.
        TxZARN(n, FailureReplyOf(B));
        return;
    }
    int16_t npro = FirmwareNumber(B);
    char H[kFirmHeadMax + 1];
    FirmwareHead(B, H);

    status::TipoFileStatusRec& r = status::FileStatusRec;
    const status::TipoFileStatusRec as_read = r;
    if (r.ProVUD != 0xFFFF && uint16_t(npro) != uint16_t(r.ProVUD + 1)) {
        if (uint16_t(npro) == r.ProVUD && std::strcmp(H, r.FirmFunz.data()) == 0) {
            // The terminal repeats its last request: same reply, record unchanged.
            ReplyTo(n, B, r.bakt.data());
            return;
        }
        status::BlankStatusVud2();  // the series is broken
    } else if (r.FirmFunz[0] != 0 && r.FirmFunz[0] != B[0]) {
        // A request of another series never takes up this one's file in
        // progress (a "C." after a "D." that failed, or the other way round).
        status::BlankStatusVud2();
    }
    r.ProVUD = uint16_t(npro);
    CopyText(r.FirmFunz, H);

    terminal::gest_firmware(n, npro, B);

    CopyText(r.bakt, terminal::t.data());
    r.ProVUD = uint16_t(npro);
    CopyText(r.FirmFunz, H);
    // The record first, as the archive path does: a driver stopped between
    // the two must not leave a terminal holding a reply the record does not
    // know of, or its next request reads as out of sequence and the series
    // starts over (a download then drops the records of that request).
    if (terminal::FirmStoreReply(n) != 0) {
        // Failed (logged; t holds the failure reply). A "D." keeps the
        // record as it was read, so the same request sent again is served
        // as if this one had not come. The empty reply of a "C." is the
        // one a terminal also gets when the time allowance runs out, and it
        // asks on with its next number: the request counts, the series
        // stays where it began.
        if (B[0] != 'C') r = as_read;
        status::WriteStatusFile(n);
        MakeDurable(false);
        TxZARN(n, terminal::t.data());
        return;
    }
    ReplyTo(n, B, terminal::t.data());
    terminal::FirmApplyImage(n);  // the reply does not wait for the image
}

void ArchivePath(int16_t n, const char* B, std::array<terminal::TipoParam, 16>& Param) {
    if (status::ReadStatusFile(n) != 0) {
        // Without the terminal's own record the request cannot be served.
        ReplyTo(n, B, "\x16");
        Param[0][0] = 0;
        return;
    }
    const char code = Param[0][0];
    if (code == 'Z' && std::strcmp(status::FileStatusRec.Funzione.data(), "Z.") != 0) {
        if (status::InitTermFile(n) != 0) {
            // The old images may still come back: not a fresh start yet.
            ReplyTo(n, B, "\x16");
            Param[0][0] = 0;
            return;
        }
        // A fresh preload announces itself with the failure's number: news, not a failure.
        core::PrintVideo(18, Param[0].data(), LOG_NOTICE);
    }
    const status::TipoFileStatusRec as_read = status::FileStatusRec;
    int rc = 1;
    switch (code) {
    case 'Z': rc = terminal::FunzPrecarica(TxTerminale.data(), Param); break;
    case 'V': rc = terminal::FunzScarico(TxTerminale.data(), Param, n); break;
    case 'X': rc = terminal::FunzCaricoTotale(TxTerminale.data(), Param, n); break;
    case 'W': rc = terminal::FunzAggiornamento(TxTerminale.data(), Param, n); break;
    }
    if (rc != 0) {
        core::PrintVideo(18, Param[0].data(), LOG_ERR);
        // No step forward: asked again, the request is served from the
        // record as it stood.
        status::FileStatusRec = as_read;
    }
    // A record that could not be written (logged) must not let the terminal
    // go on: the request failed, and asked again it is served from the
    // record as it stood.
    if (status::WriteStatusFile(n) != 0) std::snprintf(TxTerminale.data(), TxTerminale.size(), "\x16");
    Param[0][0] = 0;
    ReplyTo(n, B, TxTerminale.data());
}

// Sends the message made of prefix and Risp; its log line is made first, in
// Stampa, which then carries the message itself.
int Transmit(const char* log_prefix, const char* msg_prefix, int NumTerm, const char* Risp) {
    // Risp may lie in Stampa or in a buffer the log line reuses: copy it first.
    std::array<char, 1276> text;
    std::snprintf(text.data(), text.size(), "%s", Risp ? Risp : "");
    int bad = link::LinkUnsafeByte(text.data());
    if (bad >= 0) {
        // A damaged saved reply must not reach the line: a terminal's
        // request is answered as a failed one, anything else is not sent.
        bool reply = msg_prefix[0] == 0 && NumTerm >= 0;
        core::LogNow(LOG_ERR, "TX: %s[%2.2d] testo con il byte %02X non trasmissibile: %s", log_prefix, NumTerm, unsigned(bad),
               reply ? "inviata la risposta di richiesta fallita" : "non inviato");
        if (!reply) return 0;
        std::snprintf(text.data(), text.size(), "\x16");
    }
    std::snprintf(core::Stampa.data(), core::Stampa.size(), "%s%s[%2.2d]%s", "TX: ", log_prefix, NumTerm, text.data());
    if (core::ZarnVerbose >= 4) core::DisplayMessageString(core::Stampa.data());
    char digit = char(uint8_t('0' + NumTerm));
    std::snprintf(core::Stampa.data(), core::Stampa.size(), "%s%c%s", msg_prefix, digit, text.data());
    return int(link::puts_ser(core::Stampa.data()));
}

}  // namespace

int SplitParam(const char* B, std::array<terminal::TipoParam, 16>& Param) {
    int k = 0;
    const char* p = B;
    bool ended_by_separator = false;
    for (;;) {
        const char* sep = std::strchr(p, 0x01);
        size_t len = sep ? size_t(sep - p) : std::strlen(p);
        if (len > kParamMax) {
            EmptyParams(Param);
            terminal::IsParamNotEmpty = 255;
            return 1;
        }
        std::memcpy(Param[k].data(), p, len);
        Param[k][len] = 0;
        if (!sep) break;
        p = sep + 1;
        ++k;
        if (k == 16) break;
    }
    ended_by_separator = *p == 0 && p > B && p[-1] == 0x01;
    terminal::IsParamNotEmpty = ended_by_separator ? k : 255;
    for (int i = k + 1; i < 16; ++i) Param[i][0] = 0;
    return 0;
}

int ParseProgramGroup(const char* value, int* first, int* last, char* NomeObj, char* NomeOb3, unsigned size) {
    *first = config::ConfigNumber(value);
    const char* dash = std::strchr(value, '-');
    *last = dash ? config::ConfigNumber(dash + 1) : 1;
    if (size == 0) return 1;
    NomeObj[0] = NomeOb3[0] = 0;
    const char* colon = std::strchr(value, ':');
    if (!colon) return 0;
    const char* S = colon + 1;
    // The extension starts at the last '.', unless that dot belongs to a
    // relative path ("..\", ".\"): then the name has none.
    size_t base = std::strlen(S);
    const char* dot = std::strrchr(S, '.');
    if (dot && !(dot > S && dot[-1] == '.') && dot[1] != '\\' && dot[1] != '/') base = size_t(dot - S);
    if (base + 4 >= size) return 1;
    std::snprintf(NomeObj, size, "%.*s.OBJ", int(base), S);
    std::snprintf(NomeOb3, size, "%.*s.OB3", int(base), S);
    return 0;
}

int OpenZARN(char* NomeFileConfig) {
    util::ToLower(NomeFileConfig);
    StringaRicevuta.fill(0);
    AuxString.fill(0);
    TxTerminale.fill(0);

    CopyText(config::FileConfig, NomeFileConfig);
    if (!util::FileExist(config::FileConfig.data())) {
        config::ConfigRec.Verboso = 1;
        core::PrintVideo(19, config::FileConfig.data(), LOG_ERR);
        return -5;
    }
    CopyText(config::ConfigRec.NomeCompilatore, config::GestSetupNeb("CF", config::ValoreConfigNeb));
    config::ConfigRec.NumeroSecondiTimeout = config::ConfigNumber(config::GestSetupNeb("ONLINE", config::ValoreConfigNeb));
    if (config::ConfigRec.NumeroSecondiTimeout == 0) config::ConfigRec.NumeroSecondiTimeout = 40;
    int v = config::ConfigNumber(config::GestSetupNeb("V", config::ValoreConfigNeb));
    if (v > 0) {
        config::ConfigRec.Verboso = 1;
        core::ZarnVerbose = v;
    } else {
        config::ConfigRec.Verboso = 0;
    }
    config::ConfigRec.Ripeto = config::ConfigNumber(config::GestSetupNeb("RP", config::ValoreConfigNeb)) > 0 ? 1 : 0;
    link::StxRec.STX_Active = 0;
    link::StxRec.UltimoTxMsg[0] = 0;
    link::StxRec.STX_Mode = config::ConfigNumber(config::GestSetupNeb("STX", config::ValoreConfigNeb)) > 0 ? 1 : 0;
    terminal::ResetTerminalStates();  // nothing of an earlier session lasts
    core::PrintVideo(1, "", LOG_NOTICE);
    core::PrintVideo(5, "", LOG_NOTICE);

    // A driver that cannot keep its status file would tell terminals that
    // data is stored while their series cannot be resumed: it does not start.
    if (status::StartStatusFile() != 0) return -6;
    terminal::FirmRecoverImages();
    int fd = status::OpenStatusFile();
    // The program files of every terminal's record: one entry of the log,
    // one sync, however many records change.
    util::HoldLogEntry(true);

    for (int g = 0; g < 2; ++g) {
        terminal::ClearGroupOBJ(g);
        char key[3] = {'P', char('0' + g), 0};
        config::GestSetupNeb(key, config::ValoreConfigNeb);
        if (config::ValoreConfigNeb[0] == 0) break;  // a missing P0 leaves both groups unset

        int first = 0, last = 0;
        char NomeObj[sizeof status::TipoFileStatusRec::FileObj];
        char NomeOb3[sizeof status::TipoFileStatusRec::FileOb3];
        if (ParseProgramGroup(config::ValoreConfigNeb.data(), &first, &last, NomeObj, NomeOb3, sizeof NomeObj) != 0) {
            core::LogNow(LOG_ERR, "%s: nome del programma oltre %u caratteri", key, unsigned(sizeof NomeObj - 1));
            NomeObj[0] = NomeOb3[0] = 0;
        }
        util::ToLower(NomeObj);  // stored as the file helpers will look them up
        util::ToLower(NomeOb3);
        if (!util::FileExist(NomeOb3) && !util::FileExist(NomeObj)) {
            core::PrintVideo(4, NomeOb3, LOG_ERR);
            core::PrintVideo(4, NomeObj, LOG_ERR);
            util::HoldLogEntry(false);
            util::DropLogEntry();
            util::CloseFile(fd);
            return -2;
        }
        // Only terminals 0..79 exist: a range reaching past them is clamped.
        if (first <= last && (first < 0 || last > terminal::MaxTerminals - 1)) {
            int lo = first < 0 ? 0 : first, hi = last > terminal::MaxTerminals - 1 ? terminal::MaxTerminals - 1 : last;
            if (lo <= hi)
                core::LogNow(LOG_WARNING, "%s: terminali %d-%d fuori dai limiti 0-%d, ridotti a %d-%d", key, first, last,
                           terminal::MaxTerminals - 1, lo, hi);
            else
                core::LogNow(LOG_WARNING, "%s: terminali %d-%d fuori dai limiti 0-%d, ignorati", key, first, last,
                           terminal::MaxTerminals - 1);
            first = lo;
            last = hi;
        }
        for (int j = first; j <= last; ++j) {
            terminal::GROUPVUD[j] = int16_t(g);
            status::NoteProgramFiles(j, NomeObj, NomeOb3);
            if (fd < 0 || status::ReadStatusRecFd(fd, j) != 0) continue;
            CopyText(status::FileStatusRec.FileObj, NomeObj);
            CopyText(status::FileStatusRec.FileOb3, NomeOb3);
            status::WriteStatusRecFd(fd, j);
        }
        if (util::FileExist(NomeObj)) terminal::ReadTestaOBJ(g, NomeObj);
    }
    util::HoldLogEntry(false);
    // A start ends with its files whole in place and the log empty.
    if (!util::CommitLogEntry() || !util::CheckpointLog()) {
        core::LogNow(LOG_ERR, "Registro delle modifiche %s: scrittura fallita (%s), avvio interrotto", util::kLogFile,
               std::strerror(errno));
        util::CloseFile(fd);
        return -6;
    }
    util::CloseFile(fd);
    core::PrintVideo(8, "", LOG_NOTICE);

    char com[sizeof config::ValoreConfigNeb];
    std::snprintf(com, sizeof com, "%s", config::GestSetupNeb("COM", config::ValoreConfigNeb));
    if (link::ControlSerialSetup(com) != 0) return -3;
    config::ConfigRec.Seriale = config::ConfigNumber(com);
    const char* comma = std::strchr(com, ',');
    CopyText(config::ConfigRec.ParamSeriale, comma ? comma + 1 : "");
    if (link::open_ser(link::SerialParams.com, link::SerialParams.bauds, link::SerialParams.parity, link::SerialParams.stop,
                 link::SerialParams.nbits) != 0)
        return -4;
    core::PrintVideo(9, "", LOG_NOTICE);
    return config::ConfigRec.Seriale;
}

int RxZARN(int16_t* NumeroTerminale, std::array<terminal::TipoParam, 16>& Param) {
    for (;;) {
        Param[0][0] = 0;
        TxTerminale[0] = 0;
        if (!link::gets_ser(StringaRicevuta.data(), StringaRicevuta.size())) return 0;
        StringaRicevuta.back() = 0;
        int16_t n = int16_t(int8_t(StringaRicevuta[0]) - '0');
        *NumeroTerminale = n;
        char* B = StringaRicevuta.data() + (StringaRicevuta[0] ? 1 : 0);
        if (IsStaleRepeat(n, B)) return 0;

        // Cut to AuxString: a long body shows its beginning.
        std::snprintf(AuxString.data(), AuxString.size(), "%s[%.2d]%s", "RX: ", n, B);
        core::PrintVideo(11, AuxString.data(), LOG_INFO);

        if (n == -1) {
            if (std::strcmp(B, "Ripeto") == 0) continue;  // the fetch now finds nothing
            if (B[0] != 0 && config::GestSetupNeb(B, config::ValoreConfigNeb)[0] != 0) {
                char value[sizeof config::ValoreConfigNeb];
                std::snprintf(value, sizeof value, "%s", config::ValoreConfigNeb.data());
                core::PrintVideo(13, "", LOG_INFO);
                TxZARN(-1, value);
                std::snprintf(AuxString.data(), AuxString.size(), "[%.2d]%s", -1, value);
                core::PrintVideo(17, AuxString.data(), LOG_INFO);
            }
            EmptyParams(Param);
            return 1;
        }
        if (n < 0 || n > terminal::MaxTerminals - 1) {
            std::snprintf(AuxString.data(), AuxString.size(), "%.2d", n);
            core::PrintVideo(10, AuxString.data(), LOG_WARNING);
            return 0;
        }
        if (SplitParam(B, Param) != 0) {
            core::LogNow(LOG_ERR, "Messaggio del terminale %.2d rifiutato: campo oltre %u caratteri", n, unsigned(kParamMax));
            if (IsArchiveCode(B)) TxZARN(n, "\x16");
            return 0;
        }
        if (B[1] == '.' && (B[0] == 'B' || B[0] == 'C' || B[0] == 'D')) {
            FirmwarePath(n, B);
            EmptyParams(Param);
            return 0;
        }
        if (IsArchiveCode(Param[0].data())) {
            ArchivePath(n, B, Param);
            return 1;
        }
        // For the PC application: a firmware series of this terminal ends here.
        if (status::ReadStatusFile(n) == 0) {
            status::BlankStatusVud2();
            status::WriteStatusFile(n);
        }
        // What the terminal sent before (a "V." download) is whole in place
        // before the PC application hears from it.
        MakeDurable(true);
        return 1;
    }
}

int TxZARN(int NumTerm, const char* Risp) { return Transmit("", "", NumTerm, Risp); }

int TxZARN_CMD(int NumTerm, const char* Risp) { return Transmit("/CMD", "/CMD", NumTerm, Risp); }

}  // namespace zarn::session
