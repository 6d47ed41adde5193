// output_file.cpp -- exclusive creation of outputs and the metadata they
// inherit from their inputs.
#include "output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "failure.h"

namespace vqpak_cli {

std::FILE *fopen_output_safely(const char *name, const char *mode) {
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL, S_IWUSR | S_IRUSR);
  if (fd == -1) return nullptr;
  std::FILE *fp = ::fdopen(fd, mode);
  if (fp == nullptr) ::close(fd);
  return fp;
}

void save_input_meta(const char *name, struct stat &meta) {
  if (stat(name, &meta) != 0) io_error();
}

void apply_saved_attrs(int fd, const struct stat &meta) {
  // Owner first: changing the owner may clear set-id bits, which the mode
  // change then restores as far as the input had them.  Only the super-user
  // may give a file away; a failure leaves us as owner.
  [[maybe_unused]] int ignored = fchown(fd, meta.st_uid, meta.st_gid);
  if (fchmod(fd, meta.st_mode & 07777) != 0) io_error();
}

void apply_saved_times(const char *name, const struct stat &meta) {
  struct timespec times[2];
  times[0].tv_sec = meta.st_atime;
  times[0].tv_nsec = 0;
  times[1].tv_sec = meta.st_mtime;
  times[1].tv_nsec = 0;
  if (utimensat(AT_FDCWD, name, times, 0) != 0) io_error();
}

}  // namespace vqpak_cli
