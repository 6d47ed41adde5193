// file_checks.h -- questions about a name in the file system, asked before a
// file is used: does it exist, is it a regular file, a directory, how many
// other links does it have.
#ifndef VQPAK_CLI_FILE_CHECKS_H
#define VQPAK_CLI_FILE_CHECKS_H

namespace vqpak_cli {

// Whether the name could be opened for reading.  On false, errno says why
// (for the caller's message).
bool file_exists(const char *name);

// The name itself (not a link's target) is not a regular file, or has no
// readable status.
bool not_a_standard_file(const char *name);

// The link count of the name itself minus one; 0 when unreadable.
int count_hard_links(const char *name);

bool is_directory(const char *name);

// The name itself (a symbolic link is not followed) is a directory.
bool names_a_directory(const char *name);

}  // namespace vqpak_cli

#endif  // VQPAK_CLI_FILE_CHECKS_H
