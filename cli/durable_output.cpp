// durable_output.cpp -- temporary outputs, their metadata, and the moves
// that make them final (see durable_output.h for the sequence and why).
#include "durable_output.h"

#include <algorithm>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "failure.h"

namespace vqpak_cli {
namespace {

// A temporary name's base is cut to this many bytes, so that ".", the base
// and ".XXXXXX" stay within the usual 255-byte limit on a name component.
constexpr std::size_t kTempBaseMax = 200;
constexpr char kTempPattern[] = ".XXXXXX";

}  // namespace

std::FILE *create_temporary_output(const char *final_name, TempNameBuffer &temp_name) {
  const char *slash = std::strrchr(final_name, '/');
  const std::size_t dir_len = slash == nullptr ? 0 : static_cast<std::size_t>(slash - final_name) + 1;
  const char *base = final_name + dir_len;
  std::size_t base_len = std::strlen(base);
  if (base_len > kTempBaseMax) base_len = kTempBaseMax;
  static_assert(kFileNameLenMax + 4 + 1 + sizeof kTempPattern <= sizeof(TempNameBuffer),
                "temporary name buffer too small");

  char *p = temp_name;
  std::memcpy(p, final_name, dir_len);
  p += dir_len;
  *p++ = '.';
  std::memcpy(p, base, base_len);
  p += base_len;
  std::memcpy(p, kTempPattern, sizeof kTempPattern);

  // mkostemp creates the file exclusively with mode 0600, which keeps the
  // data private until seal_output gives the input's permissions.
  const int fd = ::mkostemp(temp_name, O_CLOEXEC);
  if (fd == -1) return nullptr;
  std::FILE *f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    const int saved = errno;
    ::close(fd);
    ::unlink(temp_name);
    errno = saved;
    return nullptr;
  }
  buffer_output(f);
  return f;
}

namespace {
std::size_t output_buffer_bytes = kOutputBufferBytes;
}  // namespace

void set_output_buffer_size(std::size_t bytes) {
  output_buffer_bytes = std::min(bytes, kOutputBufferBytes);
}

void buffer_output(std::FILE *f) {
  // The C library takes the size only with a buffer of the caller's.  One
  // serves standard output and one the program's output file: files are
  // done one after another, each closed before the next is created.  Only
  // the part of a buffer in use is ever touched.
  static char for_stdout[kOutputBufferBytes];
  static char for_file[kOutputBufferBytes];
  // A failed setvbuf leaves the standard buffering, which only costs speed.
  if (!::isatty(fileno(f)))
    std::setvbuf(f, f == stdout ? for_stdout : for_file, _IOFBF, output_buffer_bytes);
}

void save_input_meta(const char *name, struct stat &meta) {
  if (stat(name, &meta) != 0) io_error();
}

void seal_output(int fd, const struct stat &meta) {
  // Owner first: changing the owner may clear set-id bits, which the mode
  // change then restores as far as the input had them.  Only the super-user
  // may give a file away; a failure leaves us as owner.
  [[maybe_unused]] int ignored = fchown(fd, meta.st_uid, meta.st_gid);
  if (fchmod(fd, meta.st_mode & 07777) != 0) io_error();
  // The full timespecs: a copy that is newer than its original by a
  // fraction of a second looks changed to make and rsync.
  const struct timespec times[2] = {meta.st_atim, meta.st_mtim};
  if (futimens(fd, times) != 0) io_error();
  if (fsync(fd) != 0) io_error();
}

int rename_no_replace(const char *from, const char *to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
  // The file system cannot rename without replacing.  A new hard link
  // fails just the same when the name is taken; then the old name goes.
  if (::link(from, to) != 0) return -1;
  // Both names now hold the complete data; a stray temporary is harmless.
  ::unlink(from);
  return 0;
}

int sync_directory_of(const char *name) {
  const char *slash = std::strrchr(name, '/');
  NameBuffer dir;
  if (slash == nullptr) {
    std::strcpy(dir, ".");
  } else if (slash == name) {
    std::strcpy(dir, "/");
  } else {
    const std::size_t n = static_cast<std::size_t>(slash - name);
    std::memcpy(dir, name, n);
    dir[n] = '\0';
  }
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd == -1) return errno;
  int err = 0;
  // Some file systems cannot sync a directory (EINVAL); there is nothing
  // more to be done for them.
  if (fsync(fd) != 0 && errno != EINVAL) err = errno;
  ::close(fd);
  return err;
}

}  // namespace vqpak_cli
