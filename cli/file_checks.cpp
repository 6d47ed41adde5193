// file_checks.cpp -- status questions about names (see file_checks.h).
#include "file_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

bool snapshot_input(int fd, InputSnapshot &snap) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  snap = InputSnapshot{};
  snap.regular = S_ISREG(st.st_mode);
  snap.dev = st.st_dev;
  snap.ino = st.st_ino;
  snap.size = st.st_size;
  snap.mtime = st.st_mtim;
  const off_t at = snap.regular ? lseek(fd, 0, SEEK_CUR) : 0;
  snap.unread = at >= 0 && at < st.st_size ? st.st_size - at : 0;
  return true;
}

const char *change_since_open(const InputSnapshot &opened, const struct stat &now) {
  if (now.st_dev != opened.dev || now.st_ino != opened.ino) return "it was replaced";
  if (now.st_size < opened.size) return "it shrank";
  if (now.st_size > opened.size) return "it grew";
  // The whole timespec: a rewrite of the same length within the same
  // second is a change too, and file systems keep nanoseconds.
  if (now.st_mtim.tv_sec != opened.mtime.tv_sec || now.st_mtim.tv_nsec != opened.mtime.tv_nsec)
    return "it was modified";
  return nullptr;
}

const char *name_change_since_open(const char *name, const InputSnapshot &opened) {
  struct stat st;
  if (stat(name, &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? "it was removed" : "its status cannot be read";
  return change_since_open(opened, st);
}

}  // namespace vqpak_cli
