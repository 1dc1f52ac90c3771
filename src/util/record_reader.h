// Fixed-length records of an open file, read forward in blocks of whole
// records: a scan over a large file costs a few reads, not one per record.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarn::util {

class RecordReader {
public:
    // fd stays the caller's; count is the number of whole records the file
    // holds (its length divided by len). block (block_bytes) is the caller's
    // buffer. The first read takes first_read bytes, each further one twice
    // as many, up to block_bytes: a request that needs a few records from
    // the start does not read a whole block.
    RecordReader(int fd, size_t len, uint64_t count, char* block, size_t block_bytes, size_t first_read);

    // Record k (from 1), or nullptr when k lies beyond count or the record
    // cannot be read (an error, or the file became shorter).
    const char* At(uint64_t k);
    // After At(k): how many records from k on the block holds in a row, so
    // that a caller can compare a whole run at once.
    uint64_t HeldFrom(uint64_t k) const { return k >= first_ && k - first_ < held_ ? first_ + held_ - k : 0; }
    uint64_t count() const { return count_; }

private:
    int fd_;
    size_t len_;
    uint64_t count_;
    char* block_;
    size_t block_bytes_;
    size_t next_read_;
    uint64_t first_ = 0;  // record number held at block_[0]
    uint64_t held_ = 0;   // records held
};

}  // namespace zarn::util
