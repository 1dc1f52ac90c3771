// "W.": only the records of an archive that differ from the terminal's image
// of it. Records have the fixed length of the first one (up to its 0x40 CR
// LF). Each request first copies into the image what the terminal confirms
// it now has (the records before the one it asks for), then collects the
// next differing records that fit one reply. When nothing more differs the
// reply is the number of records and the image is cut to the archive.
//
// Each file is read once per series: a reply's span (from the record asked
// for to the last one it holds) has been compared already, so the request
// that follows writes the records the reply sent into the image without
// reading the span again. The span is kept in memory only; after a restart,
// or for any request that is not the one that follows, the span is compared
// as before.
#include "terminal/archive_private.h"

#include "config/config_reader.h"
#include "status/status_file.h"
#include "link/stuff.h"
#include "platform/loop/loop_clock.h"
#include "terminal/firmware.h"
#include "terminal/terminal_state.h"
#include "util/files.h"
#include "util/write_ahead_log.h"
#include "util/record_reader.h"
#include "core/log_print.h"
#include "util/strings.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>


namespace zarn::terminal {

namespace {

constexpr int ReplyBudget = UpdateReplyBudget;
constexpr size_t BlockBytes = 1 << 20;  // one sequential read of records
constexpr size_t FirstReadBytes = 1 << 16;

// Both files are read forwards in large blocks of whole records, so a
// request over a large archive costs a few reads, not one per record.
std::array<char, BlockBytes> ArcBlock;
std::array<char, BlockBytes> ImgBlock;

util::RecordReader OpenRecords(int fd, long len, long len_rec, char* block) {
    if (fd < 0) len = 0;
    // A small first read, doubling: a reply found in the first records does
    // not read a whole block past them.
    return util::RecordReader(fd, size_t(len_rec), len > 0 ? uint64_t(len / len_rec) : 0, block, BlockBytes, FirstReadBytes);
}

// The span that the confirmation of this request covers, when it is the
// one the previous reply left: the same archive and record length, from
// the first record not yet confirmed to the one before the record asked for.
bool IsFollowingSpan(const SentSpan& s, long next, long r, long len_rec) {
    if (!s.valid || s.len_rec != len_rec || s.from != next || s.to != r - 1) return false;
    return std::strcmp(s.file.data(), FileCarico.data()) == 0;
}

// One record into the image, and into the request's entry of the log.
bool WriteRecord(int fd, long len_rec, long k, const char* rec) {
    const uint64_t pos = uint64_t(k - 1) * uint64_t(len_rec);
    if (!util::WriteFull(fd, rec, size_t(len_rec), pos)) return false;
    util::LogNamedWrite(FileAgg.data(), util::FileScope::WorkDir, pos, rec, size_t(len_rec));
    return true;
}

// Elapsed time in whole seconds of the loop's clock, which the time of day
// cannot move.
long Seconds() { return long(platform::LoopNowMs() / 1000); }

int Digits(long k) {
    int d = 1;
    while (k >= 10) {
        k /= 10;
        d++;
    }
    return d;
}

// First request: the record length from the archive's first record.
int StartUpdate(TipoParamArray& Param, int NumeroTerminale) {
    status::FileStatusRec.stato = static_cast<int8_t>(Param[1][0]);
    if (StartArcSeries(Param[1].data(), NumeroTerminale)) return 1;

    int c = util::ReadFromFile(FileCarico.data(), LineaArcVud.data(), 1, 2649, util::FileScope::WorkDir);
    if (c <= 0) return 1;
    const void* at = std::memchr(LineaArcVud.data(), 0x40, c);
    if (!at) return 1;
    long len_rec = static_cast<const char*>(at) - LineaArcVud.data() + 3;
    if (len_rec > MaxLenRec) {
        std::snprintf(core::Stampa.data(), core::Stampa.size(), "%s%s\n", "Record troppo lungo nel file: ", FileCarico.data());
        core::aprintf(0, LOG_ERR);
        return 1;
    }
    status::FileStatusRec.LenRec = static_cast<int16_t>(len_rec);
    status::FileStatusRec.NextRecAgg = 1;
    return 0;
}

// The archive and the image of one "W." request.
struct UpdateFiles {
    util::FileHandle arc, img;  // img empty when it cannot be opened (logged)
    struct stat arc_st{}, img_st{};
};

// Opens the series' archive (FileCarico) and its image (FileAgg) for a
// request; the first request of a series starts it and makes the image
// when missing. A request of a series under way checks its names by opening
// its files (see OpenArcChecked); the first request checks them as it
// starts; the image may be left to OpenImage. An
// image that cannot be opened counts as empty: every record is sent and
// nothing is recorded, so the final cut fails and the update is never
// reported complete. 0 done, 1 refused.
int OpenUpdateFiles(char* Tx, TipoParamArray& Param, int NumeroTerminale, UpdateFiles& f) {
    const bool resumed = Param[1][0] == 0;
    int arc_err = 0, img_err = 0;
    if (resumed) {
        if (ResumeArcSeriesOpen(Tx, "W.", f.arc, &f.arc_st, &arc_err)) return 1;
        if (status::FileStatusRec.LenRec < 3 || status::FileStatusRec.LenRec > MaxLenRec) return 1;
    } else if (StartUpdate(Param, NumeroTerminale)) {
        return 1;
    }
    if (GetNomeFileAgg(FileCarico.data(), FileAgg.data(), NumeroTerminale)) return RefuseArcName(FileCarico.data());
    if (resumed) {
        if (OpenArcChecked(FileAgg.data(), O_RDWR, f.img, &f.img_st, &img_err)) return 1;
    } else if (CheckArcName(FileAgg.data())) {
        return 1;
    }
    if (!f.img.is_open() && !FileExist(FileAgg.data(), util::FileScope::WorkDir)) {
        util::CreateFile(FileAgg.data(), util::FileScope::WorkDir);
        // Its records will back the position the status record keeps.
        util::LogNamedCreate(FileAgg.data(), util::FileScope::WorkDir);
    }
    if (!f.arc.is_open()) f.arc = util::OpenFileHandle(FileCarico.data(), util::OF_READ_DENYWRITE, util::FileScope::WorkDir, &f.arc_st);
    return f.arc.is_open() ? 0 : 1;
}

// The image when it is not open yet (a first request, or a series' image
// whose checked open failed), once the request is known to be served.
void OpenImage(int NumeroTerminale, UpdateFiles& f) {
    if (f.img.is_open()) return;
    f.img = util::OpenFileHandle(FileAgg.data(), util::OF_READWRITE_DENYWRITE, util::FileScope::WorkDir, &f.img_st);
    if (!f.img.is_open()) FirmLoadError(NumeroTerminale, "apertura fallita", FileAgg.data(), errno);
}

// The archive and the image of one request, read forwards: the records
// that differ, and the runs that do not.
struct UpdateScan {
    util::RecordReader& arc;
    util::RecordReader& img;
    long M;            // records in the image
    long len_rec;
    bool all_records;  // the type byte asks for every record

    bool Differs(long k, const char* rec) {
        if (k > M || all_records) return true;
        const char* old = img.At(uint64_t(k));
        return !old || std::memcmp(rec, old, size_t(len_rec)) != 0;
    }
    // How many records from k on equal the image's, within the run that
    // both blocks hold: a run of equal records is passed over with one
    // compare, not one a record.
    long EqualRun(long k) {
        if (k > M || all_records) return 0;
        const char* a = arc.At(uint64_t(k));
        const char* b = img.At(uint64_t(k));
        if (!a || !b) return 0;
        long n = long(std::min(arc.HeldFrom(uint64_t(k)), img.HeldFrom(uint64_t(k))));
        n = std::min(n, M - k + 1);
        if (std::memcmp(a, b, size_t(n) * size_t(len_rec)) == 0) return n;
        long i = 0;
        while (i < n && std::memcmp(a + i * len_rec, b + i * len_rec, size_t(len_rec)) == 0) i++;
        return i;
    }
};

// The confirmation step: what the terminal now has, the records before r,
// goes into the image (img_fd, -1 when it could not be opened), one write a
// record. When the span previous left is the one confirmed, the records it
// sent are written without comparing again. A write that fails leaves the
// update at that record, the ones before it in the image (the next request
// copies it again). 0 done, 1 failed (logged).
int ConfirmRecords(UpdateScan& scan, int img_fd, const SentSpan& previous, bool resumed, long r,
                   int NumeroTerminale) {
    const long len_rec = scan.len_rec;
    long next = status::FileStatusRec.NextRecAgg < 1 ? 1 : status::FileStatusRec.NextRecAgg;
    auto confirm_failed = [&](long k) {
        FirmLoadError(NumeroTerminale, "scrittura fallita", FileAgg.data(), errno);
        status::FileStatusRec.NextRecAgg = static_cast<int32_t>(k);
        return 1;
    };
    if (resumed && IsFollowingSpan(previous, next, r, len_rec)) {
        for (int i = 0; i < previous.count && img_fd >= 0; i++) {
            if (!WriteRecord(img_fd, len_rec, previous.k[size_t(i)], &previous.bytes[size_t(i * len_rec)]))
                return confirm_failed(previous.k[size_t(i)]);
        }
    } else {
        for (long k = next; k <= r - 1; k++) {
            const char* rec = scan.arc.At(uint64_t(k));
            if (!rec) return 1;
            if (img_fd < 0 || !scan.Differs(k, rec)) continue;
            if (!WriteRecord(img_fd, len_rec, k, rec)) return confirm_failed(k);
        }
    }
    // The position the status record takes on is backed by the image's
    // records in the same entry of the log.
    status::FileStatusRec.NextRecAgg = static_cast<int32_t>(r);
    if (r - 1 > scan.M) scan.M = r - 1;
    return 0;
}

// The reply step: the next records from r (of N) that differ from the
// image, as many as fit one reply, into LineaArcVud, and what it sent into
// built. Past the time allowance (from start) the reply goes with what it
// holds. The characters written, or -1 when a record cannot be read or can
// never fit a reply (logged).
long BuildReply(UpdateScan& scan, long r, long N, long start, SentSpan& built) {
    const long len_rec = scan.len_rec;
    built.len_rec = len_rec;
    built.from = r;
    built.to = r - 1;
    std::snprintf(built.file.data(), built.file.size(), "%s", FileCarico.data());
    char* reply = LineaArcVud.data();
    reply[0] = 0;
    long used = 0;      // the budget, counted as the reply's entries may need
    long written = 0;   // characters in the reply
    for (long k = r; k <= N; k++) {
        // No further entry can fit: the reply is complete.
        if (used + Digits(k) + 1 + len_rec > ReplyBudget && used > 0) break;
        const char* rec = scan.arc.At(uint64_t(k));
        if (!rec) return -1;
        bool within_time = Seconds() - start < config::ConfigRec.NumeroSecondiTimeout;
        if (within_time) {
            if (long same = scan.EqualRun(k); same > 0) {
                k += same - 1;
                continue;
            }
        } else if (used > 0) {
            break;
        }

        link::tx_stuff_status.restart = 1;
        link::tx_stuff_status.len_buffer = static_cast<uint16_t>(len_rec);
        link::tx_stuff_status.compress_termi = 1;
        if (link::Stuff(Rec1Stuffed.data(), rec, ReplyBudget) < len_rec) return -1;
        long packed = static_cast<long>(std::strlen(Rec1Stuffed.data()));
        long entry = Digits(k) + 1 + (len_rec > packed ? len_rec : packed);
        if (used + entry > ReplyBudget) {
            if (used > 0) break;
            // A record that can never fit a reply must not end the update
            // as if nothing were left to send.
            std::snprintf(core::Stampa.data(), core::Stampa.size(), "%s%s\n", "Record troppo lungo nel file: ", FileCarico.data());
            core::aprintf(0, LOG_ERR);
            return -1;
        }
        written += std::snprintf(reply + written, LineaArcVud.size() - written, "%li%c%s", k, 0x01, Rec1Stuffed.data());
        used += entry;
        std::memcpy(&built.bytes[size_t(built.count) * size_t(len_rec)], rec, size_t(len_rec));
        built.k[size_t(built.count++)] = k;
        built.to = k;
        if (!within_time) break;
    }
    return written;
}

}  // namespace

int FunzAggiornamento(char* Tx, TipoParamArray& Param, int NumeroTerminale) {
    Tx[0] = ArcReplyFailed;
    Tx[1] = 0;
    TerminalState* terminal = TerminalStateOf(NumeroTerminale);
    SentSpan* span = terminal ? &terminal->last_sent : nullptr;
    SentSpan previous;
    if (span) {
        // Used by this request's confirmation only; whatever fails below
        // leaves no span for the next one.
        previous = *span;
        span->valid = false;
    }
    long r = ArcRequestNumber(Param[0].data());
    const bool resumed = Param[1][0] == 0;

    UpdateFiles files;
    if (OpenUpdateFiles(Tx, Param, NumeroTerminale, files)) return 1;
    const long len_rec = status::FileStatusRec.LenRec;
    const unsigned char stato = static_cast<unsigned char>(status::FileStatusRec.stato);
    const bool all_records = (stato & 0x40) && !(stato & 0x08);
    util::RecordReader arc = OpenRecords(files.arc.fd(), long(files.arc_st.st_size), len_rec, ArcBlock.data());
    const long N = long(arc.count());
    if (r < 1) return 1;
    if (r > N + 1) r = N + 1;
    OpenImage(NumeroTerminale, files);
    const int img_fd = files.img.fd();
    const long start = Seconds();
    util::RecordReader img = OpenRecords(img_fd, long(files.img_st.st_size), len_rec, ImgBlock.data());
    UpdateScan scan{arc, img, long(img.count()), len_rec, all_records};

    if (ConfirmRecords(scan, img_fd, previous, resumed, r, NumeroTerminale)) return 1;
    SentSpan built;
    long written = BuildReply(scan, r, N, start, built);
    if (written < 0) return 1;

    char* reply = LineaArcVud.data();
    if (written == 0) {
        std::snprintf(reply, LineaArcVud.size(), "%li", N);
        // The image ends where the archive ends.
        errno = 0;
        if (img_fd < 0 || !util::TruncateFile(img_fd, uint64_t(N * len_rec))) {
            // Logged when the image was there to cut: one that could not be
            // opened at all is logged above.
            if (img_fd >= 0) FirmLoadError(NumeroTerminale, "scrittura fallita", FileAgg.data(), errno);
            return 1;
        }
        util::LogNamedTruncate(FileAgg.data(), util::FileScope::WorkDir, uint64_t(N * len_rec));
    }
    // The budget keeps the reply within ReplyBudget characters.
    std::memcpy(Tx, reply, std::strlen(reply) + 1);
    std::strcpy(status::FileStatusRec.Funzione.data(), "W.");
    if (span && written > 0) {
        built.valid = true;
        *span = built;
    }
    return 0;
}

}  // namespace zarn::terminal
