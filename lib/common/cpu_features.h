// cpu_features.h -- which instruction-set paths are compiled, and which of
// them this processor may run.  Every stage with a path for wider
// instructions asks here, so that one switch at build time and one at run
// time reach all of them.
//
// Build time.  VQ_HAVE_ISA(name) is 1 where the paths written for `name`
// are compiled, else 0:
//   SSE2    the 16-byte vector paths (x86-64's baseline, so not checked at
//           run time)
//   X86     x86 (32 or 64 bit), where the run-time features below exist
//   X86_64  64-bit x86, where the 512-bit paths are written for
// Building with VQPAK_PORTABLE defined (the CMake option of that name, the
// `portable` preset) turns every one off, so that the portable branches are
// the only path and are compiled and tested on x86-64 too, where otherwise
// they never are.  It is a function-like macro so that a file that forgets
// this include fails to build instead of quietly taking its portable path.
//
// Run time.  cpu_features() is the mask of CpuFeature bits the processor
// has, less those the environment variable VQPAK_CPU_DISABLE turns off:
// a comma-separated list of the names below, or "all".  A feature turned
// off also turns off those built on it (avx2 on ssse3, the 512-bit ones on
// avx2 and on each other), since no processor has them without it and a
// path compiled for them may use its instructions.  Names it does not know
// are ignored (see cpu_disable_mask for the tests that catch a misspelt
// one).  It exists for tests, which rerun the suite with each feature off in
// turn, and for a caller who must keep a path off on a faulty processor.
#pragma once

#include <cstdint>
#include <iterator>

#if defined(VQPAK_PORTABLE)
#define VQ_ISA_SSE2 0
#define VQ_ISA_X86 0
#define VQ_ISA_X86_64 0
#else
#if defined(__SSE2__)
#define VQ_ISA_SSE2 1
#else
#define VQ_ISA_SSE2 0
#endif
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define VQ_ISA_X86 1
#else
#define VQ_ISA_X86 0
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VQ_ISA_X86_64 1
#else
#define VQ_ISA_X86_64 0
#endif
#endif

#define VQ_HAVE_ISA(name) VQ_ISA_##name

namespace vq_internal {

enum CpuFeature : uint32_t {
  kCpuSsse3 = 1u << 0,
  kCpuPclmul = 1u << 1,
  kCpuPopcnt = 1u << 2,
  kCpuBmi = 1u << 3,
  kCpuAvx2 = 1u << 4,
  kCpuAvx512f = 1u << 5,
  kCpuAvx512bw = 1u << 6,
  kCpuAvx512vbmi = 1u << 7,
  kCpuBmi2 = 1u << 8,
};
inline constexpr uint32_t kCpuAll = (1u << 9) - 1;

// The features as named in VQPAK_CPU_DISABLE, in bit order.
inline constexpr const char *kCpuFeatureNames[] = {"ssse3",  "pclmul",  "popcnt",   "bmi",
                                                   "avx2",   "avx512f", "avx512bw", "avx512vbmi",
                                                   "bmi2"};
static_assert(kCpuAll == (1u << std::size(kCpuFeatureNames)) - 1, "a name for every feature");

// What VQPAK_CPU_DISABLE (a list as described above, or null) turns off:
// `off` includes the features built on the named ones; `unknown` counts the
// names that are none of the above.
struct CpuDisable {
  uint32_t off = 0;
  int unknown = 0;
};
CpuDisable cpu_disable_mask(const char *list);

// The processor's features as detected, before any override.
uint32_t cpu_features_detected();

// The detected features less the override, read from the environment now.
uint32_t cpu_features_uncached();

// The same, detected and read once, then constant: a function-local static
// initialised on first use (thread-safe, and never written after).  It is
// the library's only such value; the library keeps no other writable
// global state.  Asking costs a load and a test, so the stages ask per
// block or per span rather than keep a choice of their own.
inline uint32_t cpu_features() {
  static const uint32_t mask = cpu_features_uncached();
  return mask;
}

// True when the processor may run every feature in `all_of`.
inline bool cpu_has(uint32_t all_of) { return (cpu_features() & all_of) == all_of; }

} // namespace vq_internal
