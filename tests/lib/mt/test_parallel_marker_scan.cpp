// The marker scan that feeds the threaded decoder looks at one byte pair in
// four; it must report exactly the (bit, kind) list of the plain scan that
// checks every byte -- every shift, both markers, markers overlapping the
// range ends, touching or overlapping each other -- and stop and resume at
// the same place when the consumer is full.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "mt/marker_scan.h"

namespace {

using vq_mt::MarkerKind;
using Hit = std::pair<std::uint64_t, MarkerKind>;

// Writes the 48-bit pattern at bit offset `bit` (first bit = top bit of byte 0).
void plant(std::vector<std::uint8_t> &buf, std::uint64_t bit, std::uint64_t magic) {
  for (int i = 0; i < 48; i++) {
    const std::uint64_t b = bit + static_cast<std::uint64_t>(i);
    const auto mask = static_cast<std::uint8_t>(0x80u >> (b % 8));
    if ((magic >> (47 - i)) & 1u)
      buf[b / 8] = static_cast<std::uint8_t>(buf[b / 8] | mask);
    else
      buf[b / 8] = static_cast<std::uint8_t>(buf[b / 8] & ~mask);
  }
}

template <class Scan>
std::vector<Hit> collect(Scan scan, const std::vector<std::uint8_t> &buf, std::size_t from,
                         std::size_t to, std::uint64_t base) {
  std::vector<Hit> hits;
  const std::size_t reached = scan(buf.data(), from, to, base, [&](std::uint64_t bit, MarkerKind k) {
    hits.emplace_back(bit, k);
    return true;
  });
  EXPECT_EQ(reached, to);
  return hits;
}

std::vector<Hit> fast(const std::vector<std::uint8_t> &buf, std::size_t from, std::size_t to,
                      std::uint64_t base) {
  return collect([](auto... a) { return vq_mt::scan_markers(a...); }, buf, from, to, base);
}

std::vector<Hit> plain(const std::vector<std::uint8_t> &buf, std::size_t from, std::size_t to,
                       std::uint64_t base) {
  return collect([](auto... a) { return vq_mt::scan_markers_bytewise(a...); }, buf, from, to,
                 base);
}

std::vector<std::uint8_t> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto &b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

TEST(ParallelMarkerScan, EveryShiftOfBothMarkersIsFoundAtItsBit) {
  // one marker per 11-byte stretch, walking through all 8 shifts and all 4
  // byte phases of the pair test
  std::vector<std::uint8_t> buf = noise(4096, 1);
  std::vector<Hit> planted;
  for (std::uint64_t k = 0; k < 64; k++) {
    const std::uint64_t bit = 8 * (16 + 11 * k + k % 4) + k % 8;
    const bool end = k % 3 == 0;
    plant(buf, bit, end ? vq_format::kEndMagic48 : vq_format::kBlockMagic48);
    planted.emplace_back(bit + 8 * 1000, end ? MarkerKind::End : MarkerKind::Block);
  }
  const std::vector<Hit> got = fast(buf, 0, buf.size() - 7, 1000);
  for (const Hit &h : planted)
    EXPECT_NE(std::find(got.begin(), got.end(), h), got.end()) << "marker at bit " << h.first;
  EXPECT_EQ(got, plain(buf, 0, buf.size() - 7, 1000));
}

TEST(ParallelMarkerScan, MatchesThePlainScanOnEveryRange) {
  // markers packed closely (overlapping, adjacent) near both ends of the
  // ranges, so that range ends cut through the four-byte groups at every
  // phase
  std::vector<std::uint8_t> buf = noise(512, 2);
  for (std::uint64_t bit : {8u, 13u, 61u, 107u, 150u, 155u, 203u, 1000u, 1003u, 1049u,
                            2000u, 2047u, 2050u, 3900u, 3960u})
    plant(buf, bit, bit % 2 != 0 ? vq_format::kBlockMagic48 : vq_format::kEndMagic48);
  for (std::size_t from = 0; from < 40; from++)
    for (std::size_t to = from; to + 7 <= buf.size(); to += 13) {
      SCOPED_TRACE(testing::Message() << "bytes " << from << ".." << to);
      ASSERT_EQ(fast(buf, from, to, 0), plain(buf, from, to, 0));
    }
}

TEST(ParallelMarkerScan, MarkerFreeDataAndPlantedPairsAgree) {
  // Data made of the pairs the filter lets through, without whole markers:
  // every group is checked exactly, and nothing is reported by either.
  std::vector<std::uint8_t> buf(8192);
  const std::uint64_t magic = vq_format::kBlockMagic48;
  for (std::size_t i = 0; i + 2 <= buf.size(); i += 2) {
    const int shift = static_cast<int>(i / 2 % 8);
    const auto pair = static_cast<unsigned>((magic >> (16 + shift)) & 0xffff);
    buf[i] = static_cast<std::uint8_t>(pair >> 8);
    buf[i + 1] = static_cast<std::uint8_t>(pair);
  }
  EXPECT_EQ(fast(buf, 3, buf.size() - 7, 0), plain(buf, 3, buf.size() - 7, 0));
}

TEST(ParallelMarkerScan, StopsWhereTheConsumerIsFullAndResumesWithoutLoss) {
  std::vector<std::uint8_t> buf = noise(2048, 3);
  for (std::uint64_t k = 0; k < 20; k++) plant(buf, 8 * (40 + 90 * k) + k % 8, vq_format::kBlockMagic48);
  const std::size_t to = buf.size() - 7;
  const std::vector<Hit> all = plain(buf, 0, to, 0);
  ASSERT_GE(all.size(), 20u);
  // a consumer taking three at a time, ignoring repeats as the decoder does
  for (auto scan : {+[](const std::uint8_t *b, std::size_t f, std::size_t t, std::uint64_t base,
                        std::vector<Hit> &out, int room) {
                      return vq_mt::scan_markers(b, f, t, base, [&](std::uint64_t bit, MarkerKind k) {
                        if (!out.empty() && bit <= out.back().first) return true;
                        if (room-- == 0) return false;
                        out.emplace_back(bit, k);
                        return true;
                      });
                    },
                    +[](const std::uint8_t *b, std::size_t f, std::size_t t, std::uint64_t base,
                        std::vector<Hit> &out, int room) {
                      return vq_mt::scan_markers_bytewise(
                          b, f, t, base, [&](std::uint64_t bit, MarkerKind k) {
                            if (!out.empty() && bit <= out.back().first) return true;
                            if (room-- == 0) return false;
                            out.emplace_back(bit, k);
                            return true;
                          });
                    }}) {
    std::vector<Hit> got;
    std::vector<std::size_t> stops;
    std::size_t at = 0;
    while (at < to) {
      at = scan(buf.data(), at, to, 0, got, 3);
      stops.push_back(at);
      ASSERT_LT(stops.size(), 100u);
    }
    EXPECT_EQ(got, all);
    for (std::size_t i = 0; i + 1 < stops.size(); i++)
      EXPECT_EQ(stops[i], got[3 * (i + 1)].first / 8) << "stops at the start that did not fit";
  }
}

} // namespace
