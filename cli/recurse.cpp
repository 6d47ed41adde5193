// recurse.cpp -- the directory walk of -r.
//
// A directory's entries are all read before any of them is worked on: an
// output written into the directory (f.vqx next to f) must not turn up
// later in the same listing and be taken for an input.
#include "recurse.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "failure.h"
#include "names.h"

namespace vqpak_cli {
namespace {

bool has_compressed_suffix(const std::string &name) {
  for (const SuffixPair &s : kSuffixes)
    if (has_suffix(name.c_str(), s.compressed)) return true;
  return false;
}

bool operation_takes(const Options &opt, const std::string &name) {
  return has_compressed_suffix(name) == (opt.op != OpMode::Compress);
}

// The entries of `dir` (not "." or ".."), sorted; false after a message.
// Opened without following a symbolic link: a directory swapped for a link
// since it was looked at is refused, not walked into.
bool read_entries(const char *dir, std::vector<std::string> &names) {
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR *d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    std::fprintf(stderr, "%s: Can't open directory %s: %s.\n", prog_name(), dir,
                 std::strerror(err));
    set_exit(1);
    return false;
  }
  for (;;) {
    errno = 0;
    const dirent *e = ::readdir(d);
    if (e == nullptr) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) {
    std::fprintf(stderr, "%s: Can't read directory %s: %s.\n", prog_name(), dir,
                 std::strerror(err));
    set_exit(1);
    return false;
  }
  std::sort(names.begin(), names.end());
  return true;
}

// "d" and "f" give "d/f"; "d/" gives "d/f" too, as the user would write it.
std::string join(const char *dir, const std::string &entry) {
  std::string path(dir);
  if (path.empty() || path.back() != '/') path += '/';
  return path + entry;
}

}  // namespace

// A trailing slash would make lstat follow a link ("link/" is its target),
// so the name is looked at without it.
bool descends_into(const Options &opt, const char *name) {
  if (!opt.recursive) return false;
  std::string bare(name);
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  struct stat st;
  return ::lstat(bare.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void walk_tree(const Options &opt, const char *dir,
               const std::function<void(const char *)> &each) {
  std::vector<std::string> entries;
  if (!read_entries(dir, entries)) return;
  for (const std::string &entry : entries) {
    const std::string path = join(dir, entry);
    if (descends_into(opt, path.c_str()))
      walk_tree(opt, path.c_str(), each);
    else if (operation_takes(opt, entry))
      each(path.c_str());
  }
}

}  // namespace vqpak_cli
