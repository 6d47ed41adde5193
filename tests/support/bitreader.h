// bitreader.h -- a small MSB-first bit reader for tests that take apart what
// the encoder wrote.  Deliberately naive (one bit at a time, bounds-checked)
// so that it is obviously right and shares no code with the library.
#ifndef VQPAK_TESTS_BITREADER_H
#define VQPAK_TESTS_BITREADER_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vqtest {

class BitReader {
 public:
  explicit BitReader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  // Next bit; throws when reading past the end, so a test that overruns the
  // encoder's output fails loudly instead of reading garbage.
  unsigned bit() {
    if (pos_ >= bitCount()) throw std::out_of_range("bit reader ran past the end");
    const unsigned b = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
    pos_++;
    return b;
  }

  // Next n bits (n <= 32) as an unsigned number, first bit most significant.
  uint32_t bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) v = (v << 1) | bit();
    return v;
  }

  // Next n bits as a string of '0'/'1', for comparing with a written pattern.
  std::string bitString(int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += bit() ? '1' : '0';
    return s;
  }

  size_t position() const { return pos_; }
  size_t bitCount() const { return bytes_.size() * 8; }
  size_t remaining() const { return bitCount() - pos_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

}  // namespace vqtest

#endif  // VQPAK_TESTS_BITREADER_H
