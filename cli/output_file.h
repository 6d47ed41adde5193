// output_file.h -- creating an output file and giving it its input's
// metadata.
#ifndef VQPAK_CLI_OUTPUT_FILE_H
#define VQPAK_CLI_OUTPUT_FILE_H

#include <sys/stat.h>

#include <cstdio>

namespace vqpak_cli {

// Creates the output exclusively (so nothing already under the name, a
// symbolic link included, is ever written through) and private to the owner
// until the input's permissions are copied at the end.  None on failure,
// with errno set.
std::FILE *fopen_output_safely(const char *name, const char *mode);

// The input's status, for its output; a failure is an I/O error.
void save_input_meta(const char *name, struct stat &meta);

// Owner and group (where allowed), then permissions, through the open
// output; a failed permission change is an I/O error.
void apply_saved_attrs(int fd, const struct stat &meta);

// Access and modification times, in whole seconds, by name.
void apply_saved_times(const char *name, const struct stat &meta);

}  // namespace vqpak_cli

#endif  // VQPAK_CLI_OUTPUT_FILE_H
