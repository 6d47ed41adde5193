// stats.h -- the verbose statistics line of one compression.
#ifndef VQPAK_CLI_STATS_H
#define VQPAK_CLI_STATS_H

#include <cstdint>

namespace vqpak_cli {

// Writes " no data compressed.\n" for an empty input, else the ratio, bits
// per byte, the saving and the exact totals.  The library hands the totals
// out as 32-bit halves.
void print_compression_stats(std::uint32_t in_lo, std::uint32_t in_hi,
                             std::uint32_t out_lo, std::uint32_t out_hi);

}  // namespace vqpak_cli

#endif  // VQPAK_CLI_STATS_H
