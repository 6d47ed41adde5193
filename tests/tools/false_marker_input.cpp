// false_marker_input -- writes to standard output the input of
// tests/support/false_markers.h: bytes whose every compressed block holds
// a marker pattern where no block starts.
//   false_marker_input BYTES block|end [SEED]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "false_markers.h"

int main(int argc, char **argv) {
  if (argc < 3 || (std::strcmp(argv[2], "block") != 0 && std::strcmp(argv[2], "end") != 0)) {
    std::fprintf(stderr, "usage: false_marker_input BYTES block|end [SEED]\n");
    return 1;
  }
  const auto n = static_cast<std::size_t>(std::strtoull(argv[1], nullptr, 10));
  const auto kind = std::strcmp(argv[2], "block") == 0 ? vqtest::FalseMarker::Block
                                                       : vqtest::FalseMarker::End;
  const auto seed = argc > 3 ? static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 1u;
  const std::string s = vqtest::falseMarkerInput(n, kind, seed);
  return std::fwrite(s.data(), 1, s.size(), stdout) == s.size() ? 0 : 1;
}
