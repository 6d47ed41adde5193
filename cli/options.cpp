// options.cpp -- the command line and the two environment variables turned
// into an Options record, and the texts the flags print (usage, licence,
// the note for flags that no longer do anything).
//
// Two passes over the words: all short-flag groups first, then all long
// flags, each stopping at the first "--".  So a long flag wins over a short
// one with a conflicting effect wherever the two stand, and within a pass a
// later word wins, which lets the command line override the environment.
#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "names.h"
#include "vqlib.h"

namespace vqpak_cli {
namespace {

// Far above any machine's cores; every count of up to four digits, all
// that was ever accepted, stays valid.
constexpr int kMaxThreads = 9999;

// Asked for by -V or -L: it is the run's output, so it goes to standard
// output, where `v=$(vqpak --version)` and a pager find it.
void license() {
  std::fprintf(
      stdout,
      "vqpak, a lossless block-sorting file compressor.  Version %s.\n"
      "   \n"
      "   Copyright (C) 2026 the vqpak maintainers.\n"
      "   \n"
      "   vqpak is free software: anyone may use, copy, modify and pass it\n"
      "   on, with or without changes, under the permissive terms set out\n"
      "   in the vqpak-1.0.0 source distribution.\n"
      "   \n"
      "   The program is provided as it is, in the hope that it is useful,\n"
      "   but without any warranty of any kind, express or implied.  The\n"
      "   maintainers are not liable for any loss or damage that comes of\n"
      "   its use; you use it at your own risk.\n"
      "   \n",
      VQX_vqlibVersion());
}

// To standard output when asked for (-h), to standard error after a bad
// flag, where it explains the failure and must not mix with the data.
void usage(std::FILE *to, const char *full_prog_name) {
  std::fprintf(
      to,
      "vqpak, a lossless block-sorting file compressor.  Version %s.\n"
      "\n"
      "   usage: %s [flags and input files in any order]\n"
      "\n"
      "   -h --help           print this message\n"
      "   -d --decompress     force decompression\n"
      "   -z --compress       force compression\n"
      "   -k --keep           keep (don't delete) input files\n"
      "   -f --force          overwrite existing output files\n"
      "   -t --test           test compressed file integrity\n"
      "   -l --list           list compressed file contents\n"
      "   -c --stdout         output to standard out\n"
      "   -r --recursive      operate on the files under named directories\n"
      "   -q --quiet          suppress noncritical error messages\n"
      "   -v --verbose        be verbose (a 2nd -v gives more)\n"
      "   -L --license        display software version & license\n"
      "   -V --version        display software version & license\n"
      "   -s --small          use less memory (at most 2500k)\n"
      "   -1 .. -9            set block size to 100k .. 900k\n"
      "   -e --extreme        smaller output for about 2.4 x the time\n"
      "   -T --threads=N      work on N threads (0, the default: all cores);\n"
      "                       each adds up to 1.5 x level MB of memory\n"
      "   --fast              alias for -1\n"
      "   --best              alias for -9\n"
      "\n"
      "   If invoked as `vqpak', default action is to compress.\n"
      "              as `vqunpak',  default action is to decompress.\n"
      "              as `vqcat', default action is to decompress to stdout.\n"
      "\n"
      "   If no file names are given, vqpak compresses or decompresses\n"
      "   from standard input to standard output.  You can combine\n"
      "   short flags, so `-v -4' means the same as -v4 or -4v, &c.\n"
      "\n",
      VQX_vqlibVersion(), full_prog_name);
}

// After the help or licence text the run is over; a text that could not
// be written (a full disk, a closed descriptor) is a failure, as any other
// output would be, not a silent success.
[[noreturn]] void exit_after_requested_text(const char *prog_name) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "%s: can't write to standard output: %s\n", prog_name,
                 std::strerror(errno));
    std::exit(1);
  }
  std::exit(0);
}

void redundant(const char *prog_name, const char *flag) {
  std::fprintf(stderr, "%s: %s is redundant in versions 0.9.5 and above\n",
               prog_name, flag);
}

bool is_white(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// Splits the variable's value at white space; there is no quoting.  A word
// longer than a name buffer takes is cut, and its tail is dropped rather
// than made into a word of its own.
void add_words_from_env(std::vector<std::string> &words, const char *var) {
  const char *value = std::getenv(var);
  if (value == nullptr) return;
  // Bytes are classified as unsigned, so 128 and above are never white.
  const auto *p = reinterpret_cast<const unsigned char *>(value);
  for (;;) {
    while (*p != '\0' && is_white(*p)) p++;
    if (*p == '\0') break;
    const unsigned char *start = p;
    while (*p != '\0' && !is_white(*p)) p++;
    std::size_t len = static_cast<std::size_t>(p - start);
    if (len > static_cast<std::size_t>(kFileNameLenMax)) len = kFileNameLenMax;
    words.emplace_back(reinterpret_cast<const char *>(start), len);
  }
}

class FlagParser {
 public:
  FlagParser(Options &opt, const char *prog_name)
      : opt_(opt), prog_name_(prog_name) {}

  // words[i] is a group of short flags; a -T that ends the group takes
  // words[i + 1] as its count, and i is moved past it.
  void apply_short_flags(const std::vector<std::string> &words, std::size_t &i) {
    const char *word = words[i].c_str();
    for (const char *p = word + 1; *p != '\0'; p++) {
      switch (*p) {
        case 'T':
          // The rest of the group is the count; so is the next word when
          // nothing is left.
          if (p[1] != '\0') {
            opt_.threads = thread_count(p + 1, word);
          } else if (i + 1 < words.size()) {
            i++;
            opt_.threads = thread_count(words[i].c_str(), (words[i - 1] + " " + words[i]).c_str());
          } else {
            bad_flag(word);
          }
          return;
        case 'c': opt_.src = SrcMode::FileToStdout; break;
        case 'd': opt_.op = OpMode::Decompress; break;
        case 'z': opt_.op = OpMode::Compress; break;
        case 'f': opt_.force = true; break;
        case 't': opt_.op = OpMode::Test; break;
        case 'l': opt_.op = OpMode::List; break;
        case 'k': opt_.keep_inputs = true; break;
        case 'r': opt_.recursive = true; break;
        case 's': opt_.small = true; break;
        case 'e': opt_.extreme = true; break;
        case 'q': opt_.noisy = false; break;
        case '1': case '2': case '3': case '4': case '5':
        case '6': case '7': case '8': case '9':
          opt_.block_size_100k = *p - '0';
          break;
        case 'V':
        case 'L':
          license();
          opt_.licence_only = true;
          break;
        case 'v': opt_.verbosity++; break;
        case 'h':
          usage(stdout, prog_name_);
          exit_after_requested_text(prog_name_);
        default:
          bad_flag(word);
      }
    }
  }

  void apply_long_flag(const char *w) {
    auto is = [w](const char *s) { return std::strcmp(w, s) == 0; };
    if (is("--stdout")) opt_.src = SrcMode::FileToStdout;
    else if (is("--decompress")) opt_.op = OpMode::Decompress;
    else if (is("--compress")) opt_.op = OpMode::Compress;
    else if (is("--force")) opt_.force = true;
    else if (is("--test")) opt_.op = OpMode::Test;
    else if (is("--list")) opt_.op = OpMode::List;
    else if (is("--keep")) opt_.keep_inputs = true;
    else if (is("--recursive")) opt_.recursive = true;
    else if (is("--small")) opt_.small = true;
    else if (is("--extreme")) opt_.extreme = true;
    else if (is("--quiet")) opt_.noisy = false;
    else if (is("--version") || is("--license")) {
      license();
      opt_.licence_only = true;
    }
    else if (is("--exponential")) opt_.work_factor = 1;
    else if (is("--repetitive-best") || is("--repetitive-fast")) redundant(prog_name_, w);
    else if (is("--fast")) opt_.block_size_100k = 1;
    else if (is("--best")) opt_.block_size_100k = 9;
    else if (is("--verbose")) opt_.verbosity++;
    else if (std::strncmp(w, "--threads=", 10) == 0) opt_.threads = thread_count(w + 10, w);
    else if (is("--help")) {
      usage(stdout, prog_name_);
      exit_after_requested_text(prog_name_);
    } else if (std::strncmp(w, "--", 2) == 0) bad_flag(w);
  }

 private:
  // A thread count is decimal digits, anything else makes `word` a bad
  // flag; a number above kMaxThreads is refused on one line that says the
  // range, since the usage text would not tell the user what was wrong.
  // The library caps what it starts, so the bound is only a sanity check.
  int thread_count(const char *digits, const char *word) {
    const std::size_t n = std::strlen(digits);
    if (n == 0 || std::strspn(digits, "0123456789") != n) bad_flag(word);
    long value = 0;
    for (const char *d = digits; *d != '\0'; d++) {
      value = value * 10 + (*d - '0');
      if (value > kMaxThreads) {
        std::fprintf(stderr, "%s: %s: the thread count must be in the range [0, %d]\n",
                     prog_name_, word, kMaxThreads);
        std::exit(1);
      }
    }
    return static_cast<int>(value);
  }

  [[noreturn]] void bad_flag(const char *word) {
    std::fprintf(stderr, "%s: Bad flag `%s'\n", prog_name_, word);
    usage(stderr, prog_name_);
    std::exit(1);
  }

  Options &opt_;
  const char *prog_name_;
};

// The invocation name chooses the default operation: any name containing
// "unpak" decompresses, any containing "qcat" decompresses to stdout.
void choose_modes(Options &opt, int num_file_names, const char *prog_name) {
  opt.src = num_file_names == 0 ? SrcMode::StdinToStdout : SrcMode::FileToFile;
  opt.op = OpMode::Compress;
  auto has = [prog_name](const char *s) {
    return std::strstr(prog_name, s) != nullptr;
  };
  if (has("unpak") || has("UNPAK")) opt.op = OpMode::Decompress;
  if (has("qxcat") || has("QXCAT") || has("qcat") || has("QCAT")) {
    opt.op = OpMode::Decompress;
    opt.src = num_file_names == 0 ? SrcMode::StdinToStdout : SrcMode::FileToStdout;
  }
}

void adjust_and_check(Options &opt, int num_file_names, const char *prog_name) {
  if (opt.verbosity > 4) opt.verbosity = 4;
  if (opt.op == OpMode::Compress && opt.small && opt.block_size_100k > 2)
    opt.block_size_100k = 2;
  // Checked before -c without names becomes stdin-to-stdout, so that the
  // conflict is reported with or without file names.
  if (opt.op == OpMode::Test && opt.src == SrcMode::FileToStdout) {
    std::fprintf(stderr, "%s: -c and -t cannot be used together.\n", prog_name);
    std::exit(1);
  }
  if (opt.src == SrcMode::FileToStdout && num_file_names == 0)
    opt.src = SrcMode::StdinToStdout;
}

}  // namespace

std::vector<std::string> gather_words(int argc, char *argv[]) {
  std::vector<std::string> words;
  add_words_from_env(words, "VQPAK");
  add_words_from_env(words, "VQPA");
  for (int i = 1; i < argc; i++) words.emplace_back(argv[i]);
  return words;
}

bool is_file_name_word(const std::string &word, WordScan &scan) {
  if (scan.value_next) {
    scan.value_next = false;
    return false;
  }
  if (word == "--") {
    scan.decode = false;
    return false;
  }
  if (word[0] != '-' || !scan.decode) return true;
  // The first T of a short-flag group takes the rest of it as its count,
  // or the next word when it ends the group.
  if (word[1] != '-') {
    const std::size_t t = word.find('T', 1);
    scan.value_next = t != std::string::npos && t + 1 == word.size();
  }
  return false;
}

Options parse_options(const std::vector<std::string> &words, int num_file_names,
                      const char *prog_name) {
  Options opt;
  choose_modes(opt, num_file_names, prog_name);
  FlagParser parser(opt, prog_name);
  for (std::size_t i = 0; i < words.size(); i++) {
    const std::string &w = words[i];
    if (w == "--") break;
    if (w[0] == '-' && w[1] != '-') parser.apply_short_flags(words, i);
  }
  // A -T count is never a long flag (it is digits), so this pass can read
  // every word.
  for (const std::string &w : words) {
    if (w == "--") break;
    parser.apply_long_flag(w.c_str());
  }
  // Only now, once every word has been seen: a bad flag anywhere still
  // fails the run, as it would without -V.  Then nothing else happens, so
  // `vqpak --version` never waits on (or compresses) standard input.
  if (opt.licence_only) exit_after_requested_text(prog_name);
  adjust_and_check(opt, num_file_names, prog_name);
  return opt;
}

}  // namespace vqpak_cli
