// The debug-only checks (common/debug_check.h): in the sanitizer builds
// they are compiled into the library and stop a broken bound at its cause;
// in a release build they are compiled out, condition and all.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/debug_check.h"
#include "common/internal.h"

#ifndef VQPAK_EXPECT_DEBUG_CHECKS
#error "tests/CMakeLists.txt says whether this build should have the checks"
#endif

namespace {

constexpr bool kExpected = VQPAK_EXPECT_DEBUG_CHECKS != 0;

// Guards against a preset losing its checks (the option dropped from the
// asan or tsan preset) or a release build gaining them.
TEST(DebugChecks, BuiltExactlyWhereTheBuildSaysSo) {
  EXPECT_EQ(vq_internal::debug_checks_built(), kExpected)
      << "the library's checks do not match this build: the asan, tsan and fuzz presets "
         "set VQPAK_DEBUG_CHECKS=ON, the default preset leaves it OFF";
  EXPECT_EQ(vq_debug::kChecksOn, kExpected) << "this test was built with the checks set otherwise";
}

#if VQ_DEBUG_CHECKS_ON

// A field handed to the bit writer wider than its bit count is ORed over
// the bits before it: the output is silently corrupt.  The checked build
// stops at the put, in the library, naming the file, line and condition.
struct BadPut {
  const char *name;
  Int32 nbits;
  UInt32 value;
};

class DebugCheckFires : public ::testing::TestWithParam<BadPut> {};

TEST_P(DebugCheckFires, AtTheBrokenBoundInTheLibrary) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const BadPut bad = GetParam();
  auto put = [&] {
    auto s = std::make_unique<EState>();
    UChar out[64] = {};
    s->bw.start(out);
    vq_internal::bs_put_bits(s.get(), bad.nbits, bad.value);
  };
  EXPECT_DEATH(put(), "bit_writer\\.h:[0-9]+: vqpak/libvqpak: debug check failed: nbits >= 1")
      << bad.name;
}

INSTANTIATE_TEST_SUITE_P(BitWriter, DebugCheckFires,
                         ::testing::Values(BadPut{"ValueWiderThanItsField", 3, 9},
                                           BadPut{"FieldWiderThanTheWordAllows", 25, 1},
                                           BadPut{"EmptyField", 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(DebugChecks, PassQuietlyWhenTheBoundHolds) {
  auto s = std::make_unique<EState>();
  UChar out[64] = {};
  s->bw.start(out);
  vq_internal::bs_put_bits(s.get(), 3, 7);
  vq_internal::bs_put_bits(s.get(), 24, 0xabcdef);
  vq_internal::bs_finish(s.get());
  EXPECT_EQ(s->bw.n, 4);
  EXPECT_EQ(out[0], 0xf5);  // 111 then 1010 1...
}

#else

// A release build must not pay for a check: its condition is never run.
TEST(DebugChecks, ReleaseBuildNeverEvaluatesTheCondition) {
  int evaluated = 0;
  VQ_DEBUG_CHECK(++evaluated < 0);
  EXPECT_EQ(evaluated, 0);
}

#endif

}  // namespace
