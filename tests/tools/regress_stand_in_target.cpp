// A stand-in fuzz target for the replay driver's own tests: it fails, as a
// target's failed check does (by aborting), on an input that starts with
// "abort", and accepts every other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 5 && std::memcmp(data, "abort", 5) == 0) std::abort();
  return 0;
}
