// list.h -- the listing of -l: one line per compressed input (streams,
// blocks, level, sizes, ratio, whether every check held), a totals line
// when there are several, and with -v a line per block under each input.
//
// The format is stable, for scripts; docs/vqpak.1 describes it.  The walk
// itself (list_walk.h) decodes and checks every block, so the listing of
// an input is exact and says what -t would say about it.
#ifndef VQPAK_CLI_LIST_H
#define VQPAK_CLI_LIST_H

#include <cstdint>
#include <cstdio>

#include "options.h"
#include "run_state.h"

namespace vqpak_cli {

class Listing {
 public:
  // Writes the header line.
  explicit Listing(const Options &opt);
  Listing(const Listing &) = delete;
  Listing &operator=(const Listing &) = delete;

  // Lists the opened input named run.in_name and closes it (unless it is
  // standard input).  False when it is damaged, cut or not compressed
  // data, with the message written.
  bool list(const RunState &run, std::FILE *in);

  // Writes the totals line when more than one input was listed.
  void finish();

 private:
  const Options &opt_;
  unsigned listed_ = 0;
  std::uint64_t streams_ = 0;
  std::uint64_t blocks_ = 0;
  unsigned levels_ = 0;
  std::uint64_t compressed_ = 0;
  std::uint64_t uncompressed_ = 0;
  bool any_bad_ = false;
};

}  // namespace vqpak_cli

#endif  // VQPAK_CLI_LIST_H
