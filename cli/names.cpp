// names.cpp -- guarded copies into the name buffers and the suffix rules.
#include "names.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "failure.h"

namespace vqpak_cli {

void copy_file_name(char *to, const char *from) {
  if (std::strlen(from) > static_cast<std::size_t>(kFileNameLenMax)) {
    // The fixed word "vqpak": this may run before the invocation name is
    // known (it is itself copied through here).
    std::fprintf(stderr,
                 "vqpak: file name\n`%s'\n"
                 "is suspiciously (more than %d chars) long.\n"
                 "Try using a reasonable file name instead.  Sorry! :-)\n",
                 from, kFileNameLenMax);
    set_exit(1);
    std::exit(exit_value());
  }
  std::strncpy(to, from, kFileNameLenMax);
  to[kFileNameLenMax] = '\0';
}

bool has_suffix(const char *s, const char *suffix) {
  const std::size_t ns = std::strlen(s);
  const std::size_t nx = std::strlen(suffix);
  if (ns < nx) return false;
  return std::strcmp(s + ns - nx, suffix) == 0;
}

bool map_suffix(char *name, const char *old_suffix, const char *new_suffix) {
  if (!has_suffix(name, old_suffix)) return false;
  name[std::strlen(name) - std::strlen(old_suffix)] = '\0';
  std::strcat(name, new_suffix);
  return true;
}

}  // namespace vqpak_cli
