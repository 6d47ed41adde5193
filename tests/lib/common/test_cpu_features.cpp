// The processor-feature mask and its override: how VQPAK_CPU_DISABLE is
// read, that the cached mask honours it, and that every stage with a wider
// path asks the mask.  CTest runs this program once more for each feature
// turned off and once with "all" (tests/CMakeLists.txt), so the stage
// checks below meet every override the CI step uses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/cpu_features.h"
#include "common/internal.h"
#include "decode/huffman_fast.h"
#include "sort/key_sort.h"
#include "sort/lms_sort.h"

namespace {

using namespace vq_internal;

constexpr uint32_t k512All = kCpuAvx512f | kCpuAvx512bw | kCpuAvx512vbmi;

struct DisableCase {
  const char *list;
  uint32_t off;
  int unknown;
};

class CpuDisableList : public ::testing::TestWithParam<DisableCase> {};

TEST_P(CpuDisableList, NamesTurnOffThemAndWhatIsBuiltOnThem) {
  const DisableCase &c = GetParam();
  const CpuDisable d = cpu_disable_mask(c.list);
  EXPECT_EQ(d.off, c.off) << (c.list ? c.list : "(unset)");
  EXPECT_EQ(d.unknown, c.unknown) << (c.list ? c.list : "(unset)");
}

INSTANTIATE_TEST_SUITE_P(
    Lists, CpuDisableList,
    ::testing::Values(
        DisableCase{nullptr, 0, 0}, DisableCase{"", 0, 0}, DisableCase{"pclmul", kCpuPclmul, 0},
        DisableCase{"popcnt,bmi", kCpuPopcnt | kCpuBmi, 0},
        // The chain: ssse3 < avx2 < avx512f < avx512bw < avx512vbmi.
        DisableCase{"avx512vbmi", kCpuAvx512vbmi, 0},
        DisableCase{"avx512bw", kCpuAvx512bw | kCpuAvx512vbmi, 0},
        DisableCase{"avx512f", k512All, 0}, DisableCase{"avx2", kCpuAvx2 | k512All, 0},
        DisableCase{"ssse3", kCpuSsse3 | kCpuAvx2 | k512All, 0},
        // Named top-down or bottom-up, the closure is the same.
        DisableCase{"avx512vbmi,avx2", kCpuAvx2 | k512All, 0}, DisableCase{"all", kCpuAll, 0},
        DisableCase{"all,pclmul", kCpuAll, 0},
        // Empty items name nothing; a prefix, another case or a misspelling
        // is counted, not matched, so the CI run can refuse it.
        DisableCase{",avx2,,", kCpuAvx2 | k512All, 0}, DisableCase{"avx512", 0, 1},
        DisableCase{"AVX2", 0, 1}, DisableCase{"pclmul,sse4", kCpuPclmul, 1},
        DisableCase{"bmi2", kCpuBmi2, 0}, DisableCase{"bmi3", 0, 1}));

TEST(CpuFeatures, TheCachedMaskIsTheDetectedOneLessTheOverride) {
  const char *env = std::getenv("VQPAK_CPU_DISABLE");
  const CpuDisable d = cpu_disable_mask(env);
  // A misspelt name would leave a CI run testing the default paths again.
  ASSERT_EQ(d.unknown, 0) << "VQPAK_CPU_DISABLE=" << env << " names no feature this build knows";
  EXPECT_EQ(cpu_features(), cpu_features_detected() & ~d.off);
  for (uint32_t bit = 1; bit & kCpuAll; bit <<= 1) {
    if (d.off & bit) {
      EXPECT_FALSE(cpu_has(bit)) << "feature bit " << bit << " was turned off";
    }
  }
}

// Each stage's choice against what the mask allows.  Run with each override
// in turn, this is what shows that no stage detects features on its own.
TEST(CpuFeatures, EveryStageTakesItsWidePathExactlyWhenTheMaskAllows) {
  const bool x86_64 = VQ_HAVE_ISA(X86_64) != 0;
  const bool x86 = VQ_HAVE_ISA(X86) != 0;
  EXPECT_EQ(key_rank_uses_compares(), x86_64 && cpu_has(kCpuAvx512f | kCpuPopcnt));
  EXPECT_EQ(lms_rank_uses_compares(), x86_64 && cpu_has(kCpuAvx512f | kCpuPopcnt));
  EXPECT_EQ(crc_fold_available(), x86 && cpu_has(kCpuPclmul | kCpuSsse3));
  EXPECT_EQ(chosen_run_path() == RunPath::kWindows,
            x86_64 && cpu_has(kCpuAvx512f | kCpuAvx512bw | kCpuBmi));
  const MtfPath mtf = !x86_64 ? MtfPath::kPortable
                      : cpu_has(k512All) ? MtfPath::kRegisters
                      : cpu_has(kCpuAvx2) ? MtfPath::kWide
                                          : MtfPath::kPortable;
  EXPECT_EQ(chosen_mtf_path(), mtf);
  // The wide symbol loop is left out where the compiler cannot build it,
  // so only its absence is certain from the mask.
  const vq_fast::SymbolLoopKind symbols = vq_fast::chosen_symbol_loop();
  if (!cpu_has(kCpuAvx512f | kCpuAvx512bw | kCpuAvx512vbmi | kCpuBmi2)) {
    EXPECT_NE(symbols, vq_fast::SymbolLoopKind::kWide);
  }
  if (symbols != vq_fast::SymbolLoopKind::kWide) {
    EXPECT_EQ(symbols, x86 && VQ_HAVE_ISA(SSE2) && cpu_has(kCpuSsse3)
                           ? vq_fast::SymbolLoopKind::kFrontInRegister
                           : vq_fast::SymbolLoopKind::kBaseline);
  }
}

TEST(CpuFeatures, WithEverythingOffEveryStageIsPortable) {
  const char *env = std::getenv("VQPAK_CPU_DISABLE");
  if (env == nullptr || std::string(env) != "all") {
    // The run of this program with VQPAK_CPU_DISABLE=all checks the rest.
    EXPECT_EQ(cpu_disable_mask("all").off, kCpuAll);
    return;
  }
  EXPECT_EQ(cpu_features(), 0u);
  EXPECT_FALSE(key_rank_uses_compares());
  EXPECT_FALSE(lms_rank_uses_compares());
  EXPECT_FALSE(crc_fold_available());
  EXPECT_EQ(chosen_run_path(), RunPath::kPortable);
  EXPECT_EQ(chosen_mtf_path(), MtfPath::kPortable);
  EXPECT_EQ(vq_fast::chosen_symbol_loop(), vq_fast::SymbolLoopKind::kBaseline);
}

// The portable build compiles no intrinsic path and detects nothing, so the
// rest of its suite runs the portable branches alone.
TEST(CpuFeatures, ThePortableBuildHasOnlyThePortablePaths) {
#if defined(VQPAK_PORTABLE)
  EXPECT_EQ(VQ_HAVE_ISA(SSE2) + VQ_HAVE_ISA(X86) + VQ_HAVE_ISA(X86_64), 0);
  EXPECT_EQ(cpu_features_detected(), 0u);
  EXPECT_EQ(chosen_mtf_path(), MtfPath::kPortable);
  EXPECT_EQ(chosen_run_path(), RunPath::kPortable);
  EXPECT_FALSE(crc_fold_available());
  EXPECT_EQ(vq_fast::chosen_symbol_loop(), vq_fast::SymbolLoopKind::kBaseline);
#elif defined(__x86_64__)
  // Elsewhere the default build of x86-64 compiles every path.
  EXPECT_EQ(VQ_HAVE_ISA(SSE2) + VQ_HAVE_ISA(X86) + VQ_HAVE_ISA(X86_64), 3);
#else
  GTEST_SKIP() << "checks the x86-64 and the portable builds only";
#endif
}

} // namespace
