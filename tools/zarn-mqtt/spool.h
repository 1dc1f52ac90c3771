// The spool: every terminal message the bridge has acknowledged to the
// driver, kept in an append-only file until the broker has acknowledged
// its publication. A message is synced before the driver hears "taken", so
// a SIGKILL, a power cut or a broker that is away loses nothing; it is
// published again, in order, with the same sequence number.
//
// Records: u32 length of what follows the checksum, u32 CRC-32 of it, then
// a kind byte and its fields (little-endian). A torn record at the end (a
// crash inside a write) is cut off when the spool is opened.
//   'M' message: u64 id, u8 terminal, u64 seq, i64 time (ms since 1970), bytes
//   'S' sent:    u64 id (published at least once: a later copy is a duplicate)
//   'D' done:    u64 id (the broker acknowledged it)
//   'C' counters: u64 next id, 80 x u64 last seq (first record after a compaction)
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>

struct SpooledMessage {
    uint64_t id = 0;
    int terminal = 0;
    uint64_t seq = 0;
    int64_t time_ms = 0;
    std::string bytes;
    bool sent = false;  // published before (this run or an earlier one)
};

class Spool {
public:
    static constexpr int kTerminals = 80;

    ~Spool();
    // Opens (making the directory and file when missing) and replays DIR/spool.log.
    bool Open(const std::string& dir, std::string* why);
    // Appends and syncs a new message of terminal t; false (nothing kept)
    // when it could not be made durable.
    bool Add(int terminal, const std::string& bytes, int64_t time_ms, std::string* why);
    // Notes that pending()[i] goes out now (the next copy is a duplicate).
    void MarkSent(uint64_t id);
    // The broker has it: dropped from pending; the file is compacted when
    // nothing is pending any more and it has grown.
    void MarkDone(uint64_t id);

    const std::deque<SpooledMessage>& pending() const { return pending_; }
    uint64_t last_seq(int terminal) const { return last_seq_[terminal]; }
    // The newest message added or replayed, for the re-offer check.
    const std::string& last_bytes() const { return last_bytes_; }
    // Bytes the file holds; for the benchmark and the log.
    int64_t file_size() const { return size_; }

private:
    bool Append(const std::string& body, bool sync, std::string* why);
    bool Replay(std::string* why);
    bool Compact(std::string* why);
    SpooledMessage* Find(uint64_t id);

    std::string dir_, path_;
    int fd_ = -1;
    int64_t size_ = 0;
    uint64_t next_id_ = 1;
    std::array<uint64_t, kTerminals> last_seq_{};
    std::deque<SpooledMessage> pending_;
    std::string last_bytes_;
};
