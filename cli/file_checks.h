// file_checks.h -- questions about a name in the file system, asked before a
// file is used: does it exist, is it a regular file, a directory, how many
// other links does it have; and, once it has been read, is it still the file
// that was opened, unchanged.
#ifndef VQPAK_CLI_FILE_CHECKS_H
#define VQPAK_CLI_FILE_CHECKS_H

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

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

// An input as it was when it was opened: which file it is, and the parts of
// its status that change with its data.  Only a regular file has a size to
// compare, and only a regular file may be removed once its output is done:
// a device node or a FIFO is a name for something else, never the data's
// last copy.
struct InputSnapshot {
  bool regular = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  // The bytes a read from the current offset to the end takes: the size,
  // less what a redirected standard input may already have been read past.
  off_t unread = 0;
  struct timespec mtime {};
};

// The status of the open input `fd`, taken before anything is read from it.
// False (errno set) when it cannot be read.
bool snapshot_input(int fd, InputSnapshot &snap);

// Null while `now` (a status of the input's descriptor or of its name)
// shows the file as it was opened; otherwise what happened to it, for the
// warning: "it shrank", "it grew", "it was modified", "it was replaced".
const char *change_since_open(const InputSnapshot &opened, const struct stat &now);

// The same for what the input's name leads to now; "it was removed" when
// it leads nowhere.
const char *name_change_since_open(const char *name, const InputSnapshot &opened);

}  // namespace vqpak_cli

#endif  // VQPAK_CLI_FILE_CHECKS_H
