// names.h -- the fixed-size name buffers and the rules that derive one file
// name from another (the compressed suffixes).
//
// Names live in fixed buffers rather than strings because the signal
// catchers print them and remove files by them, and a catcher must never
// meet a string in the middle of reallocating.
#ifndef VQPAK_CLI_NAMES_H
#define VQPAK_CLI_NAMES_H

#include <array>

namespace vqpak_cli {

// Room for the longest accepted name, the longest suffix appended (".vqx",
// ".out", ".tar") and the terminating zero, with a little to spare.
constexpr int kNameBufferLen = 1034;
constexpr int kFileNameLenMax = kNameBufferLen - 10;  // 1024

using NameBuffer = char[kNameBufferLen];

// A temporary output's name: an output name with a dot before its last
// component and six characters of uniqueness after it.
constexpr int kTempNameLen = kNameBufferLen + 16;
using TempNameBuffer = char[kTempNameLen];

// Copies a name into a name buffer; a name longer than kFileNameLenMax ends
// the process with status 1, because no suffix would fit after it.
void copy_file_name(char *to, const char *from);

bool has_suffix(const char *s, const char *suffix);

// Replaces `old_suffix` at the end of `name` by `new_suffix`; false (and
// `name` unchanged) when the name does not end with it.
bool map_suffix(char *name, const char *old_suffix, const char *new_suffix);

// The compressed suffixes, tried in this order, and what replaces each when
// decompressing.
struct SuffixPair {
  const char *compressed;
  const char *plain;
};
constexpr std::array<SuffixPair, 4> kSuffixes = {{
    {".vqx", ""}, {".vq", ""}, {".tvqx", ".tar"}, {".tvq", ".tar"}}};

}  // namespace vqpak_cli

#endif  // VQPAK_CLI_NAMES_H
