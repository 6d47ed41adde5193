// stats.cpp -- the statistics line, with byte totals exact up to 2^64 - 1.
//
// The totals are joined byte-wise (little-endian) from the library's two
// 32-bit halves and turned into decimal by repeated division by ten over the
// bytes, so the text is exact whatever the width of the host's long types.
#include "stats.h"

#include <cstdio>

namespace vqpak_cli {
namespace {

struct UInt64 {
  unsigned char b[8];
};

UInt64 from_halves(std::uint32_t lo32, std::uint32_t hi32) {
  UInt64 n;
  for (int i = 0; i < 4; i++) {
    n.b[i] = static_cast<unsigned char>((lo32 >> (8 * i)) & 0xFF);
    n.b[4 + i] = static_cast<unsigned char>((hi32 >> (8 * i)) & 0xFF);
  }
  return n;
}

double to_double(const UInt64 &n) {
  double base = 1.0;
  double sum = 0.0;
  for (int i = 0; i < 8; i++) {
    sum += base * static_cast<double>(n.b[i]);
    base *= 256.0;
  }
  return sum;
}

bool is_zero(const UInt64 &n) {
  for (int i = 0; i < 8; i++)
    if (n.b[i] != 0) return false;
  return true;
}

// Divides n by 10 in place, most significant byte first, and returns the
// remainder.
int divide_by_10(UInt64 &n) {
  std::uint32_t rem = 0;
  for (int i = 7; i >= 0; i--) {
    const std::uint32_t tmp = rem * 256 + n.b[i];
    n.b[i] = static_cast<unsigned char>(tmp / 10);
    rem = tmp % 10;
  }
  return static_cast<int>(rem);
}

// outbuf needs room for 20 digits and the zero; callers pass 32.
void to_ascii(char *outbuf, const UInt64 &n) {
  char buf[32];
  int len = 0;
  UInt64 copy = n;
  do {
    buf[len++] = static_cast<char>('0' + divide_by_10(copy));
  } while (!is_zero(copy));
  outbuf[len] = '\0';
  for (int i = 0; i < len; i++) outbuf[i] = buf[len - i - 1];
}

}  // namespace

void print_compression_stats(std::uint32_t in_lo, std::uint32_t in_hi,
                             std::uint32_t out_lo, std::uint32_t out_hi) {
  if (in_lo == 0 && in_hi == 0) {
    std::fprintf(stderr, " no data compressed.\n");
    return;
  }
  const UInt64 nin = from_halves(in_lo, in_hi);
  const UInt64 nout = from_halves(out_lo, out_hi);
  const double din = to_double(nin);
  const double dout = to_double(nout);
  char text_in[32], text_out[32];
  to_ascii(text_in, nin);
  to_ascii(text_out, nout);
  std::fprintf(stderr, "%6.3f:1, %6.3f bits/byte, %5.2f%% saved, %s in, %s out.\n",
               din / dout, (8.0 * dout) / din, 100.0 * (1.0 - dout / din),
               text_in, text_out);
}

}  // namespace vqpak_cli
