// Reads a fuzz target's input byte by byte; past its end every read gives
// zero or nothing, so a harness never has to check the length itself.
#ifndef QXFB_FUZZ_READER_H
#define QXFB_FUZZ_READER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qxfbfuzz {

class Reader {
public:
    Reader(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    bool more() const { return i_ < n_; }
    uint8_t byte() { return i_ < n_ ? p_[i_++] : 0; }
    // Two bytes, low first.
    uint32_t u16() {
        const uint32_t lo = byte();
        return lo | static_cast<uint32_t>(byte()) << 8;
    }
    // Up to `len` bytes, fewer at the end of the input.
    std::string bytes(size_t len) {
        len = std::min(len, n_ - i_);
        std::string s(reinterpret_cast<const char *>(p_ + i_), len);
        i_ += len;
        return s;
    }

private:
    const uint8_t *p_;
    size_t n_;
    size_t i_ = 0;
};

}  // namespace qxfbfuzz

#endif  // QXFB_FUZZ_READER_H
