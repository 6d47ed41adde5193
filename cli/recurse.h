// recurse.h -- -r: the files under a directory named on the command line.
//
// The walk only chooses names; each chosen name then goes through the same
// per-file operation, with the same refusals, as a name typed by the user.
#ifndef VQPAK_CLI_RECURSE_H
#define VQPAK_CLI_RECURSE_H

#include <functional>

#include "options.h"

namespace vqpak_cli {

// Whether -r descends into `name`: a directory itself, never a symbolic
// link to one, which could lead out of the tree or round in a circle.
bool descends_into(const Options &opt, const char *name);

// Calls `each` for every name the operation takes under the directory
// `dir`, depth first, each directory's entries in byte order.  Compression
// takes the names without a compressed suffix, the other operations those
// with one, as it would be pointless (and, for decompression, make a
// ".out" copy of every plain file) to hand them the rest.  A directory that
// cannot be read is reported with status 1, and the walk goes on.
void walk_tree(const Options &opt, const char *dir,
               const std::function<void(const char *)> &each);

}  // namespace vqpak_cli

#endif  // VQPAK_CLI_RECURSE_H
