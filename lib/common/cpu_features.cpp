// cpu_features.cpp -- detection of the run-time features and the override
// (see cpu_features.h).
#include "common/cpu_features.h"

#include <cstdlib>
#include <cstring>

namespace vq_internal {
namespace {

// Each feature and the one it is built on (0 for none).  Turning one off
// walks up this chain from every feature, so the order of the names in
// the list does not matter.
constexpr uint32_t kBuiltOn[][2] = {
    {kCpuAvx2, kCpuSsse3},
    {kCpuAvx512f, kCpuAvx2},
    {kCpuAvx512bw, kCpuAvx512f},
    {kCpuAvx512vbmi, kCpuAvx512bw},
};

uint32_t with_dependants(uint32_t off) {
  // Four links: four passes reach the end of the longest chain.
  for (int pass = 0; pass < 4; pass++)
    for (const auto &link : kBuiltOn)
      if (off & link[1]) off |= link[0];
  return off;
}

uint32_t feature_named(const char *name, std::size_t len) {
  if (len == 3 && std::memcmp(name, "all", 3) == 0) return kCpuAll;
  for (std::size_t i = 0; i < sizeof kCpuFeatureNames / sizeof kCpuFeatureNames[0]; i++)
    if (std::strlen(kCpuFeatureNames[i]) == len && std::memcmp(kCpuFeatureNames[i], name, len) == 0)
      return 1u << i;
  return 0;
}

} // namespace

CpuDisable cpu_disable_mask(const char *list) {
  CpuDisable d;
  if (list == nullptr) return d;
  for (const char *p = list; *p != '\0';) {
    const char *end = p;
    while (*end != '\0' && *end != ',') end++;
    const std::size_t len = static_cast<std::size_t>(end - p);
    if (len > 0) {  // "a,,b" and a trailing comma name nothing
      const uint32_t bit = feature_named(p, len);
      if (bit == 0) d.unknown++;
      d.off |= bit;
    }
    p = *end == ',' ? end + 1 : end;
  }
  d.off = with_dependants(d.off);
  return d;
}

uint32_t cpu_features_detected() {
  uint32_t m = 0;
#if VQ_HAVE_ISA(X86)
  __builtin_cpu_init();  // ours may run before the runtime's own constructor
  if (__builtin_cpu_supports("ssse3")) m |= kCpuSsse3;
  if (__builtin_cpu_supports("pclmul")) m |= kCpuPclmul;
  if (__builtin_cpu_supports("popcnt")) m |= kCpuPopcnt;
  if (__builtin_cpu_supports("bmi")) m |= kCpuBmi;
  if (__builtin_cpu_supports("avx2")) m |= kCpuAvx2;
  if (__builtin_cpu_supports("avx512f")) m |= kCpuAvx512f;
  if (__builtin_cpu_supports("avx512bw")) m |= kCpuAvx512bw;
  if (__builtin_cpu_supports("avx512vbmi")) m |= kCpuAvx512vbmi;
  if (__builtin_cpu_supports("bmi2")) m |= kCpuBmi2;
#endif
  return m;
}

uint32_t cpu_features_uncached() {
  return cpu_features_detected() & ~cpu_disable_mask(std::getenv("VQPAK_CPU_DISABLE")).off;
}

} // namespace vq_internal
