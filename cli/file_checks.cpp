// file_checks.cpp -- status questions about names (see file_checks.h).
#include "file_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace vqpak_cli {

bool file_exists(const char *name) {
  // A FIFO is not opened just to look at it: opening it for reading waits
  // for a writer, and closing it again drops that writer's data or kills it
  // with SIGPIPE before the real open comes.  Whether it could be opened is
  // all we need to know.
  struct stat st;
  if (stat(name, &st) == 0 && S_ISFIFO(st.st_mode)) return ::access(name, R_OK) == 0;
  std::FILE *f = std::fopen(name, "rb");
  const bool exists = f != nullptr;
  if (f != nullptr) std::fclose(f);
  return exists;
}

bool not_a_standard_file(const char *name) {
  struct stat st;
  if (lstat(name, &st) != 0) return true;
  return !S_ISREG(st.st_mode);
}

int count_hard_links(const char *name) {
  struct stat st;
  if (lstat(name, &st) != 0) return 0;
  return static_cast<int>(st.st_nlink) - 1;
}

bool is_directory(const char *name) {
  struct stat st;
  return stat(name, &st) == 0 && S_ISDIR(st.st_mode);
}

bool names_a_directory(const char *name) {
  struct stat st;
  return lstat(name, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace vqpak_cli
