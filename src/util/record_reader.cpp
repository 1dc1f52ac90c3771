// Block reads of fixed-length records.
#include "util/record_reader.h"

#include "util/files.h"

#include <algorithm>

namespace zarn::util {

RecordReader::RecordReader(int fd, size_t len, uint64_t count, char* block, size_t block_bytes, size_t first_read)
    : fd_(fd), len_(len), count_(count), block_(block), block_bytes_(block_bytes),
      next_read_(std::min(first_read, block_bytes)) {}

const char* RecordReader::At(uint64_t k) {
    if (k < 1 || k > count_ || len_ == 0 || len_ > block_bytes_) return nullptr;
    if (k < first_ || k - first_ >= held_) {
        // At least one record, even when next_read_ is shorter than len_; At has checked that one
        // fits the block. With len_ 100 and next_read_ 4096 this asks for 40 records, and after
        // doubling to 8192 for 81.
        uint64_t want = std::max<uint64_t>(next_read_ / len_, 1);
        want = std::min(want, count_ - k + 1);
        long got = ReadFull(fd_, block_, size_t(want) * len_, (k - 1) * len_);
        first_ = k;
        // A partly read record at the end is not counted.
        held_ = got < 0 ? 0 : uint64_t(got) / len_;
        next_read_ = std::min(2 * next_read_, block_bytes_);
        if (held_ == 0) return nullptr;
    }
    return block_ + size_t(k - first_) * len_;
}

}  // namespace zarn::util
