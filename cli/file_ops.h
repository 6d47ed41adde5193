// file_ops.h -- the per-file operations: compress, decompress or test one
// input (a named file, or standard input when `name` is null).
//
// Each names the input and its output, refuses what would be unsafe or
// pointless (message, status 1, on to the next file), opens the streams,
// runs one loop of stream_loops.h, and in file-to-file mode gives the
// output its input's metadata and removes the input only once the output
// is complete.
#ifndef VQPAK_CLI_FILE_OPS_H
#define VQPAK_CLI_FILE_OPS_H

#include "list.h"
#include "options.h"
#include "run_state.h"

namespace vqpak_cli {

void compress_file(const Options &opt, RunState &run, const char *name);
void uncompress_file(const Options &opt, RunState &run, const char *name);
void test_file(const Options &opt, RunState &run, const char *name);
// Lists one input; a null name is standard input, in any source mode
// ("-" among the names of -l stands for it).
void list_file(const Options &opt, RunState &run, const char *name, Listing &listing);

}  // namespace vqpak_cli

#endif  // VQPAK_CLI_FILE_OPS_H
